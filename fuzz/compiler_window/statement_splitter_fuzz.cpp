// Fuzzes the compiler window's statement splitter (split_statements) against the rule it
// follows, written out plainly here with no limit on positions. The splitter scans in windows
// of kMaxLineLength characters, since the scan primitive counts positions in 16 bits, so texts
// longer than a window are made from short inputs: a fuzzed pattern repeated to up to 65535
// characters and put in at a fuzzed place.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/ScriptEngineState.h"
#include "compiler_window/CompilerSave.h"

namespace {

using tessivo::kMaxSourceLines;

// Where a statement may start: digit 9, a colon, or any code from 'A' up.
bool is_start(char c) {
  const unsigned code = static_cast<unsigned char>(c);
  return code == 57 || code == 58 || code >= 65;
}

// The rule, 1-based as the window shows positions. A statement runs from its start to the
// first ";" at or after it. After the ";" at p, the next statement starts at the first start
// character from p on, looking no further than the last character, which is taken whatever it
// is, unless it is a ";" (then no statement follows). Text after the last ";" is dropped, and
// at most kMaxSourceLines statements are kept.
std::vector<std::string> rule(const std::string& text) {
  std::vector<std::string> statements;
  const std::size_t length = text.size();
  std::size_t start = 1;
  for (std::size_t semicolon = text.find(';'); semicolon != std::string::npos;
       semicolon = text.find(';', start - 1)) {
    if (statements.size() >= static_cast<std::size_t>(kMaxSourceLines)) break;
    const std::size_t p = semicolon + 1;
    statements.push_back(text.substr(start - 1, p - start + 1));
    if (p == length) break;
    std::size_t next = p;
    while (next < length && !is_start(text[next - 1])) ++next;
    if (next == length && text[length - 1] == ';') break;
    start = next;
  }
  return statements;
}

// The text of an input: with the top two bits of the first byte set, the next bytes give the
// length of a filler (two bytes, up to 65535 characters), the length of the pattern it repeats
// (one byte, 1..8), the pattern, and where the filler goes (two bytes); the rest is the text.
std::string text_of(const uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const auto* chars = reinterpret_cast<const char*>(data);
  if ((data[0] & 0xC0) != 0xC0) return std::string(chars + 1, size - 1);
  std::size_t at = 1;
  auto byte = [&]() -> unsigned { return at < size ? data[at++] : 0u; };
  const std::size_t filler_length = byte() << 8 | byte();
  const std::size_t pattern_length = byte() % 8 + 1;
  std::string pattern;
  for (std::size_t i = 0; i < pattern_length; ++i) pattern.push_back(static_cast<char>(byte()));
  const std::size_t place = byte() << 8 | byte();
  std::string text = at < size ? std::string(chars + at, size - at) : std::string();
  std::string filler(filler_length, '\0');
  for (std::size_t i = 0; i < filler_length; ++i) filler[i] = pattern[i % pattern_length];
  text.insert(place % (text.size() + 1), filler);
  return text;
}

[[noreturn]] void finding(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "statement_splitter_fuzz: %s (text of %zu characters)\n", what.c_str(),
               text.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto engine = std::make_unique<tessivo::ScriptEngineState>();
  const std::string text = text_of(data, size);
  const std::vector<std::string> statements = tessivo::split_statements(*engine, text);
  const std::vector<std::string> expected = rule(text);
  for (const std::string& statement : statements) {
    if (statement.empty() || statement.back() != ';' || statement.find(';') != statement.size() - 1)
      finding("a statement that does not end at its only \";\"", text);
  }
  if (statements.size() != expected.size())
    finding(std::to_string(statements.size()) + " statements where the rule gives " +
                std::to_string(expected.size()),
            text);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (statements[i] != expected[i])
      finding("statement " + std::to_string(i + 1) + " differs from the rule's", text);
  }
  return 0;
}
