// The `check` subcommand of tessivo-script: compiles a script file and reports what the compiler
// met in it, as compilers do (FILE:LINE:COLUMN: error: reason), as JSON records, or as the
// compile listing alone.
#pragma once

#include <QJsonObject>
#include <string>
#include <vector>

#include "base/ScriptEngineState.h"

namespace tessivo::script_tool {

// `check [--json] [--werror] [--listing] FILE`; [args] follow the word "check".
int run_check(const std::vector<std::string>& args);

// "error" or "warning".
const char* severity_name(DiagnosticSeverity severity);

// One diagnostic as a JSON record: line, column, end_column, severity, reason, text and, when
// there is one, related_line. The texts are the script's bytes read as Latin-1.
QJsonObject diagnostic_json(const ScriptDiagnostic& d);

// "FILE:LINE:COLUMN: error: reason".
std::string compiler_format(const std::string& file, const ScriptDiagnostic& d);

}  // namespace tessivo::script_tool
