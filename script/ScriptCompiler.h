// The script compiler: turns `source_lines` into the program `compiled_lines`, the label
// table and the compile listing, in one pass over the text and a label resolution pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The listing line of source line [line] (1-based) of the last compile, without its CR LF; empty
// for a line the listing has none for (empty, only spaces, past the loaded ones).
std::string_view listing_line_of(const ScriptEngineState& engine, int line);

// The compiled record of source line [line] while the program holds it (a kept statement, or a
// dropped one no later statement took the place of); nullptr otherwise.
const CompiledLine* record_of_line(const ScriptEngineState& engine, int line);

// The first label entry named [name] (case-insensitive), nullptr when there is none.
const LabelEntry* find_label_entry(const ScriptEngineState& engine, const std::string& name);

}  // namespace tessivo
