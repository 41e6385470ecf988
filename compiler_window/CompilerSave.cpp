#include "compiler_window/CompilerSave.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Waits.h"
#include "script/ScriptScan.h"

namespace tessivo {
namespace {

bool is_start_class(char c) {
  const unsigned code = static_cast<unsigned char>(c);
  return code == 57 || code == 58 || code >= 65;
}

// 1-based start of the statement after the ";" at [p] (p < text length), or 0 when the text
// ends, or ends in ";", before another statement starts. The scan primitive counts positions
// in 16 bits, so a longer text is scanned in windows that each end at most kMaxLineLength
// characters on; only the window that reaches the text's end sees the true last character.
std::size_t next_statement_start(ScriptEngineState& engine, const std::string& text,
                                 std::size_t p) {
  const std::size_t length = text.size();
  if (length <= static_cast<std::size_t>(kMaxLineLength)) {
    compiler_skipseminoalpha(engine, text, static_cast<int16_t>(p));
    return engine.scan_position > 0 ? static_cast<std::size_t>(engine.scan_position) : 0;
  }
  std::size_t from = p;
  for (;;) {
    const std::size_t remaining = length - from + 1;
    const std::size_t span = std::min(remaining, static_cast<std::size_t>(kMaxLineLength));
    const std::string window = text.substr(from - 1, span);
    compiler_skipseminoalpha(engine, window, 1);
    const int16_t found = engine.scan_position;
    if (span == remaining) return found > 0 ? from - 1 + static_cast<std::size_t>(found) : 0;
    if (found > 0 && static_cast<std::size_t>(found) < span) {
      return from - 1 + static_cast<std::size_t>(found);
    }
    // The scan stopped on the window's last character, which is not the text's last.
    const std::size_t at = from - 1 + span;
    if (is_start_class(text[at - 1])) return at;
    from = at;
  }
}

}  // namespace

std::vector<std::string> split_statements(ScriptEngineState& engine, const std::string& text) {
  std::vector<std::string> statements;
  const std::size_t length = text.size();
  std::size_t s = 1;
  std::size_t semicolon = text.find(';');
  bool last = false;
  while (semicolon != std::string::npos && !last) {
    if (statements.size() >= static_cast<std::size_t>(kMaxSourceLines)) break;
    const std::size_t p = semicolon + 1;
    if (p == length) last = true;
    statements.push_back(text.substr(s - 1, p - s + 1));
    if (p < length) {
      const std::size_t start = next_statement_start(engine, text, p);
      if (start == 0) break;
      s = start;
      semicolon = text.find(';', s - 1);
    }
  }
  return statements;
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool compiler_save(ScriptEngineState& engine, const std::string& working_folder,
                   const std::string& name, const std::string& text, std::string* error) {
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (!is_plain_file_name(name)) return fail("not a file name in the working folder");
  if (working_folder.empty()) return fail("no working folder");

  const std::vector<std::string> statements = split_statements(engine, text);
  std::string content;
  for (const std::string& statement : statements) content += statement + "\r\n";

  const std::string path = working_path(working_folder, name);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return fail(std::strerror(errno));
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) return fail(std::strerror(write_errno));
  if (!closed) return fail(std::strerror(errno));

  engine.source_line_count = 0;
  engine.source_lines.truncate(0);  // nothing of a longer text stays behind
  for (const std::string& statement : statements) {
    engine.source_lines[static_cast<std::size_t>(++engine.source_line_count)] = statement;
  }
  return true;
}

}  // namespace tessivo
