// Loading script files into `source_lines`: at most 2000 lines, a line ends at CR, CR LF or
// LF, and the bytes of each line are kept as they are. A file larger than any script can be is
// refused before it is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ScriptEngineState.h"

namespace tessivo {

// The largest script file the language can compile: kMaxSourceLines lines of kMaxLineLength
// characters, each ended by CR LF (65538000 bytes). Every reader of a script file refuses a
// larger one before reading it, and reads no more than this from a file that grows meanwhile.
inline constexpr std::int64_t kMaxScriptFileBytes =
    std::int64_t{kMaxSourceLines} * (std::int64_t{kMaxLineLength} + 2);

// Why a file of [size] bytes is refused: "<size> bytes, more than a script can be (65538000
// bytes: 2000 lines of at most 32767 characters and their CR LF)". Callers put the file's name
// before it.
std::string script_too_large_text(std::int64_t size);

// Checks the opened file [fd] before it is read as a script: it must be a regular file of at most
// kMaxScriptFileBytes (looked at with fstat, so it is the file that will be read). Empty when it
// is one; otherwise why not, with [too_large] (when given) set for a file refused for its size.
// [size] (when given) receives the file's size.
std::string check_script_file(int fd, std::int64_t* size = nullptr, bool* too_large = nullptr);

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
// and leaves no lines loaded when the file is missing, is not a regular file, is larger than
// kMaxScriptFileBytes or cannot be read; [error] then says why (without the file's name), and
// [too_large] (when given) whether it was the size.
bool load_script_file(ScriptEngineState& engine, const std::string& path, std::string* error,
                      bool* too_large = nullptr);

// Loads the script [tmp_filename] from [working_folder] (without one trailing '/', then '/',
// then the name). Refuses, leaving no lines loaded, a blank name, an absolute name, a name with
// a ".." component or a NUL byte, an empty folder, and a file that is missing, not regular,
// larger than kMaxScriptFileBytes or unreadable. Returns whether the file was loaded; [error]
// and [too_large] as for load_script_file.
bool compiler_open(ScriptEngineState& engine, const std::string& working_folder,
                   const std::string& tmp_filename, std::string* error = nullptr,
                   bool* too_large = nullptr);

// Loads as `compiler_open` does and compiles whatever was loaded (nothing on a refused load, so
// the previous program is not kept); returns `compile_ok`.
bool load_and_compile(ScriptEngineState& engine, const std::string& working_folder,
                      const std::string& tmp_filename, int16_t current_device);

}  // namespace tessivo
