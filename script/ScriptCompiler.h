// The script compiler: turns `source_lines` into the program `compiled_lines`, the label
// table and the compile listing, in one pass over the text and a label resolution pass.
#pragma once

#include <cstdint>
#include <string>

#include "base/ScriptEngineState.h"
#include "script/ScriptScan.h"
#include "script/ScriptStatements.h"

namespace tessivo {

// Compiles source lines 1 to `source_line_count` of [engine]. [current_device] is the Maestro
// device the program starts on (`script_device`). Results: the program, the label table,
// `listing` and `compile_ok`. A faulty line never stops the compile; it is listed and dropped.
void compiler_parse(ScriptEngineState& engine, int16_t current_device);

// Compiled line index of the first label named [labstr] (case-insensitive), or
// kMissingLabel (2010) when there is none or [labstr] is empty.
int16_t compiler_find_labl(const ScriptEngineState& engine, const std::string& labstr);

}  // namespace tessivo
