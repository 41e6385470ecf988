// Loading script files into `source_lines`: at most 2000 lines, a line ends at CR, CR LF or
// LF, and the bytes of each line are kept as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ScriptEngineState.h"

namespace tessivo {

// Splits text fed in pieces into script lines, filling `source_lines` from line 1 and
// stopping after the 2000th line. A CR at the end of one piece and an LF at the start of the
// next make one line end.
class ScriptLineSplitter {
 public:
  explicit ScriptLineSplitter(ScriptEngineState& engine);

  // Feeds the next piece of text; returns false once the line limit is reached.
  bool feed(std::string_view text);
  // Ends the text: a last line without a line end still counts.
  void finish();
  bool full() const;

 private:
  void end_line();

  ScriptEngineState& engine_;
  std::string current_;
  bool line_open_ = false;
  bool after_cr_ = false;
};

// Loads the file at [path] as it is named (for tools whose user names the file). Returns false
// and leaves no lines loaded when the file is missing, is not a regular file or cannot be
// read; [error] then says why.
bool load_script_file(ScriptEngineState& engine, const std::string& path, std::string* error);

// Loads the script [tmp_filename] from [working_folder] (without one trailing '/', then '/',
// then the name). Refuses, leaving no lines loaded, a blank name, an absolute name, a name with
// a ".." component or a NUL byte, an empty folder, and a file that is missing, not regular or
// unreadable. Returns whether the file was loaded.
bool compiler_open(ScriptEngineState& engine, const std::string& working_folder,
                   const std::string& tmp_filename);

// Loads as `compiler_open` does and compiles whatever was loaded (nothing on a refused load, so
// the previous program is not kept); returns `compile_ok`.
bool load_and_compile(ScriptEngineState& engine, const std::string& working_folder,
                      const std::string& tmp_filename, int16_t current_device);

}  // namespace tessivo
