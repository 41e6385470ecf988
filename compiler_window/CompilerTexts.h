// The compiler window's own texts: caption, button texts, the editor's command summary, the
// examples list, and the clock texts of the compile header and of new script file names.
#pragma once

#include <QDateTime>
#include <QString>
#include <array>
#include <string>

namespace tessivo {

inline constexpr const char* kCompilerCaption = "Script Compiler & Debugger";
inline constexpr const char* kLoadText = "LOAD";
inline constexpr const char* kSaveText = "SAVE";
inline constexpr const char* kDeleteText = "DELETE";
inline constexpr const char* kCompileText = "COMPILE";
inline constexpr const char* kCurrentFileText = "Current File";
inline constexpr const char* kScriptPattern = "*.ext";

inline constexpr int kExampleCount = 35;

// The editor's tooltip: five lines, each ending in CR LF.
const std::string& command_summary();

// The examples list in order; entry 0 is the empty text.
const std::array<const char*, kExampleCount>& statement_examples();

// "ddd hh:mm:ss AMPM" of the compile header: abbreviated weekday, 12-hour clock, and the AM or
// PM designator of the default locale ("AM"/"PM" when the locale has none).
QString compile_clock_text(const QDateTime& now);

// "script" + yymmdd_hhmmss (24-hour clock) + ".ext": the name of a file that SAVE creates.
std::string new_script_name(const QDateTime& now);

}  // namespace tessivo
