// The statement rule of the window's earlier SAVE: the editor's text cut into one statement per
// line, each ending in ";", the same statements filling `source_lines`. It drops what follows the
// last ";" and moves a note after a ";" onto a line of its own, so SAVE no longer uses it: it
// writes the text as typed (ScriptFiles.h). The splitter stays as it was, with the fuzz target
// that checks it against the rule written out; is_plain_file_name is the window's check of the
// name of a selected file.
#pragma once

#include <string>
#include <vector>

#include "base/ScriptEngineState.h"

namespace tessivo {

// The statements a save stores from [text], at most kMaxSourceLines: each runs from its start
// to its ";" inclusive; the next start is found with compiler_skipseminoalpha (which writes
// `engine.scan_position`). Text after the last ";" is dropped.
std::vector<std::string> split_statements(ScriptEngineState& engine, const std::string& text);

// Whether [name] can name a file directly inside the working folder (not empty, no "/", no NUL,
// not "." or "..").
bool is_plain_file_name(const std::string& name);

// Writes the statements of [text] as the script file [name] in [working_folder] (created or
// emptied), each followed by CR LF, and makes them source lines 1..n of [engine]. When the file
// cannot be written, returns false with the reason in [error] and leaves the source lines alone.
bool compiler_save(ScriptEngineState& engine, const std::string& working_folder,
                   const std::string& name, const std::string& text, std::string* error);

}  // namespace tessivo
