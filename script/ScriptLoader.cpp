/*
 * Brings a script from disk into `source_lines` and hands it to the compiler. `load_and_compile`
 * calls `compiler_open`, which checks the name and builds the path; `load_script_file` then opens
 * the file, checks it through its descriptor and reads it in pieces. `ScriptLineSplitter` turns
 * those pieces into lines and keeps its state between them, so a piece may end anywhere, even
 * inside a CR LF pair. `finish` must follow the last piece, or a last line without a line end is
 * lost. A failed load leaves `source_line_count` at 0.
 */
#include "script/ScriptLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/FileDescriptor.h"
#include "script/ScriptCompiler.h"

namespace tessivo {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

void set_error(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// True for an empty name too; only spaces count as blank, not tabs.
bool is_blank(const std::string& name) { return name.find_first_not_of(' ') == std::string::npos; }

// A name that stays inside the working folder: relative, no ".." component, no NUL byte.
bool stays_in_folder(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  // Compares whole components, so "a/../b" is refused while "a..b" passes. The `<=` lets an empty
  // component after a final slash go through the same test.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string strip_one_slash(const std::string& folder) {
  // The root folder "/" becomes empty here, and the "/" added in `compiler_open` makes it the root
  // again.
  if (!folder.empty() && folder.back() == '/') return folder.substr(0, folder.size() - 1);
  return folder;
}

}  // namespace

std::string script_too_large_text(std::int64_t size) {
  return std::to_string(size) + " bytes, more than a script can be (" +
         std::to_string(kMaxScriptFileBytes) + " bytes: " + std::to_string(kMaxSourceLines) +
         " lines of at most " + std::to_string(kMaxLineLength) + " characters and their CR LF)";
}

// Works on the open descriptor rather than a path, so the file checked is the one that gets read.
// An empty result means the file is accepted; a size of exactly `kMaxScriptFileBytes` still is.
std::string check_script_file(int fd, std::int64_t* size, bool* too_large) {
  if (too_large != nullptr) *too_large = false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  // Set before the limit is tested, so the caller also learns the size of a file that is too
  // large.
  if (size != nullptr) *size = info.st_size;
  if (info.st_size > kMaxScriptFileBytes) {
    if (too_large != nullptr) *too_large = true;
    return script_too_large_text(info.st_size);
  }
  return {};
}

ScriptLineSplitter::ScriptLineSplitter(ScriptEngineState& engine) : engine_(engine) {
  // Lines of an earlier, longer text go too, so they hold no memory and cannot show through.
  engine_.source_line_count = 0;
  engine_.source_lines.truncate(0);
  engine_.source_lines_dropped = false;
}

bool ScriptLineSplitter::full() const { return engine_.source_line_count >= kMaxSourceLines; }

void ScriptLineSplitter::end_line() {
  // Counted up first because source lines are numbered from 1.
  ++engine_.source_line_count;
  engine_.source_lines[static_cast<std::size_t>(engine_.source_line_count)].swap(current_);
  // The swap left the slot's former text in `current_`; it must not run into the next line.
  current_.clear();
  line_open_ = false;
}

bool ScriptLineSplitter::feed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested before `full()`, so the LF that completes the last allowed line is not taken for a
    // dropped line. The flag outlives the call: "a\r" followed by "\nb" in the next piece still
    // gives one line end.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF pair
    }
    if (full()) {
      // A line past the last one read: the compile says that the rest was not read.
      engine_.source_lines_dropped = true;
      break;
    }
    if (c == '\r' || c == '\n') {
      end_line();
      after_cr_ = (c == '\r');
      continue;
    }
    // Take the run of ordinary bytes at once.
    const std::size_t stop = text.find_first_of("\r\n", i);
    const std::size_t end = stop == std::string_view::npos ? text.size() : stop;
    current_.append(text.substr(i, end - i));
    line_open_ = true;
    // The loop's own increment then lands on the line end. For "ab\r\n" the run ends at 2, `i`
    // becomes 1, and the next turn sees the CR.
    i = end - 1;
  }
  // False means that no further line fits, not that text was lost; `source_lines_dropped` tells
  // that.
  return !full();
}

void ScriptLineSplitter::finish() {
  // "a\nb" and "a\nb\n" both give two lines: an unfinished last line is stored, and a final line
  // end adds no empty one.
  if (line_open_ && !full()) end_line();
  current_.clear();
  line_open_ = false;
}

bool load_script_file(ScriptEngineState& engine, const std::string& path, std::string* error,
                      bool* too_large) {
  // Cleared before the first check, so an early return cannot leave the previous script's lines
  // counted.
  engine.source_line_count = 0;
  engine.source_lines_dropped = false;
  if (too_large != nullptr) *too_large = false;
  // A NUL would cut the path short in `c_str()` and open a different name.
  if (path.empty() || path.find('\0') != std::string::npos) {
    set_error(error, "invalid file name");
    return false;
  }
  // Non-blocking so that naming a FIFO cannot hang the open; it is refused just below.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    set_error(error, std::strerror(errno));
    return false;
  }
  if (const std::string fault = check_script_file(fd.get(), nullptr, too_large); !fault.empty()) {
    set_error(error, fault);
    return false;
  }
  ScriptLineSplitter splitter(engine);
  std::array<char, kReadChunk> buffer{};
  // What was appended after the size was checked is not read.
  std::int64_t left = kMaxScriptFileBytes;
  bool looked_past_limit = false;  // one more piece is read to learn whether more lines follow
  while (left > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      set_error(error, std::strerror(errno));
      // Lines split before the read failed are discarded, so a partial script is not compiled.
      engine.source_line_count = 0;
      return false;
    }
    if (got == 0) break;
    left -= got;
    if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      // When the line limit falls exactly at the end of a piece, nothing has been dropped yet, so
      // one more piece is fed to see whether text follows.
      if (engine.source_lines_dropped || looked_past_limit) break;
      looked_past_limit = true;
    }
  }
  splitter.finish();
  return true;
}

bool compiler_open(ScriptEngineState& engine, const std::string& working_folder,
                   const std::string& tmp_filename, std::string* error, bool* too_large) {
  // Needed here as well, because the name checks below return before `load_script_file` does its
  // own reset.
  engine.source_line_count = 0;
  if (too_large != nullptr) *too_large = false;
  if (is_blank(tmp_filename) || !stays_in_folder(tmp_filename)) {
    set_error(error, "not a script name in the working folder");
    return false;
  }
  // With an empty folder the path would begin with "/" and point at the root.
  if (working_folder.empty()) {
    set_error(error, "no working folder");
    return false;
  }
  return load_script_file(engine, strip_one_slash(working_folder) + "/" + tmp_filename, error,
                          too_large);
}

bool load_and_compile(ScriptEngineState& engine, const std::string& working_folder,
                      const std::string& tmp_filename, int16_t current_device) {
  compiler_open(engine, working_folder, tmp_filename);
  // Runs even after a failed load; the count is 0 then, so the compiler gets no lines instead of
  // the previous script's.
  compiler_parse(engine, current_device);
  return engine.compile_ok;
}

}  // namespace tessivo
