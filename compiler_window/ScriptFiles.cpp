/*
 * Vets names for new scripts, writes script files and rebuilds a loaded script's text.
 * write_script_text checks only that there is a folder, so a name the user typed has to pass
 * script_name_fault beforehand. The engine's source lines do not tell whether the file ended in a
 * line break; file_ends_with_line_break finds that out for source_text.
 */
#include "compiler_window/ScriptFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/FileSave.h"
#include "base/Waits.h"

namespace tessivo {

std::string script_name_fault(const std::string& name) {
  // Also catches the empty name, which must be ruled out before name.front() is read below.
  if (name.find_first_not_of(' ') == std::string::npos) return "a script needs a name";
  if (name.find('/') != std::string::npos) return "a name cannot hold '/'";
  if (name.find("..") != std::string::npos) return "a name cannot hold \"..\"";
  if (name.front() == '.') return "a name cannot start with '.'";
  for (const char c : name) {
    // With a signed char the bytes of a UTF-8 letter would be negative and count as control
    // characters.
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7f) return "a name cannot hold a control character";
  }
  return {};
}

std::string with_script_extension(const std::string& name) {
  static constexpr char kExtension[] = ".ext";
  // Leaves out the terminating zero, which gives 4. "Run.EXT" then stays as it is, and "run.txt"
  // becomes "run.txt.ext".
  constexpr std::size_t kLength = sizeof kExtension - 1;
  if (name.size() >= kLength) {
    bool ends = true;
    for (std::size_t i = 0; i < kLength; ++i) {
      char c = name[name.size() - kLength + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ends = ends && c == kExtension[i];
    }
    if (ends) return name;
  }
  return name + kExtension;
}

bool write_script_text(const std::string& folder, const std::string& name, const std::string& bytes,
                       std::string* error) {
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (folder.empty()) return fail("no working folder");
  // Written beside it and renamed over it: a failing write leaves the old file as it was.
  std::string why = save_file_in_one_step(working_path(folder, name), bytes);
  if (!why.empty()) return fail(std::move(why));
  return true;
}

bool file_ends_with_line_break(const std::string& path) {
  // Non-blocking, so that a FIFO that took the name cannot hang the window.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  char last = 0;
  // The size check keeps the offset of the last byte from going negative on an empty file.
  const bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
                    ::pread(fd, &last, 1, info.st_size - 1) == 1;
  ::close(fd);
  return read && (last == '\r' || last == '\n');
}

std::string source_text(const ScriptEngineState& engine, bool ends_with_break) {
  std::string text;
  // Source lines are numbered from 1. Lines "a" and "b" with a final break give "a\r\nb\r\n"; no
  // lines give an empty text whatever the flag says.
  for (int line = 1; line <= engine.source_line_count; ++line) {
    if (line > 1) text += "\r\n";
    text += engine.source_lines[static_cast<std::size_t>(line)];
  }
  if (engine.source_line_count > 0 && ends_with_break) text += "\r\n";
  return text;
}

}  // namespace tessivo
