// Script files of the working folder as the compiler window writes and reads them: the editor's
// text byte for byte, the text a LOAD shows, and the names a user may give a new file.
#pragma once

#include <string>

#include "base/ScriptEngineState.h"

namespace tessivo {

// Why [name] cannot name a new script file directly inside the working folder, or empty when it
// can: it is blank, holds a '/', a "..", a control character, or starts with '.'.
std::string script_name_fault(const std::string& name);

// [name] with ".ext" added when it does not end in ".ext" (any letter case), so that the file
// shows in the window's list.
std::string with_script_extension(const std::string& name);

// Writes [bytes] unchanged as the file [name] of [folder] (a linked file through its link), in
// one step: the file is written beside it and renamed over it, so that a failed write leaves the
// old file whole. On failure returns false with the reason in [error]: the system's text, and
// that the old file is unchanged when there was one.
bool write_script_text(const std::string& folder, const std::string& name, const std::string& bytes,
                       std::string* error);

// Whether the file at [path] ends in a line break (CR or LF); false when it is empty or cannot
// be read.
bool file_ends_with_line_break(const std::string& path);

// The text of the source lines of [engine], as they were read from a file: the lines joined by
// CR LF, and one more CR LF when the file ended in a line break ([ends_with_break]). A file saved
// from the editor reads back as exactly the text that was saved.
std::string source_text(const ScriptEngineState& engine, bool ends_with_break);

}  // namespace tessivo
