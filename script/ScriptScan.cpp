/*
 * Scans script text by position and compares it without regard to case. The scanning functions
 * overwrite `engine.scan_position`, so a caller must read it before the next scan. A start of -1
 * gives -1 again, so scans can be chained and only the last answer tested.
 */
#include "script/ScriptScan.h"

#include <cstddef>

namespace tessivo {
namespace {

inline unsigned code_of(char c) { return static_cast<unsigned char>(c); }

using scan_detail::scan;

}  // namespace

void compiler_skipspaces(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1) {
  engine.scan_position = scan(tmp_str1, start1, scan_detail::is_space);
}

void compiler_skipcol(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1) {
  engine.scan_position = scan(tmp_str1, start1, scan_detail::is_colon);
}

void compiler_skipnosemicol(ScriptEngineState& engine, const std::string& tmp_str1,
                            int16_t start1) {
  engine.scan_position = scan(tmp_str1, start1, scan_detail::is_not_semicolon);
}

// In "G 12;" this answers 3 from position 1, and compiler_skipnum from 3 answers 5; without the
// ';' the second scan gives -1.
void compiler_skipnonum(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1) {
  engine.scan_position = scan(tmp_str1, start1, scan_detail::is_not_digit);
}

void compiler_skipnum(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1) {
  engine.scan_position = scan(tmp_str1, start1, scan_detail::is_digit);
}

void compiler_skipnoalpha(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1) {
  engine.scan_position = scan(tmp_str1, start1, scan_detail::is_below_65);
}

void compiler_skipalpha(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1) {
  engine.scan_position = scan(tmp_str1, start1, scan_detail::is_65_or_above);
}

void compiler_skipseminoalpha(ScriptEngineState& engine, const std::string& tmp_str1,
                              int16_t start1) {
  engine.scan_position = -1;
  // Rejecting 0 and an empty line keeps the index `cursor - 1` inside the text.
  if (start1 < 1 || static_cast<std::size_t>(start1) > tmp_str1.size()) return;
  const std::size_t last = tmp_str1.size();
  std::size_t cursor = static_cast<std::size_t>(start1);
  while (cursor < last) {
    const unsigned c = code_of(tmp_str1[cursor - 1]);
    if (!((c >= 59 && c <= 64) || c < 57)) break;
    ++cursor;
  }
  // The loop steps over earlier semicolons, so this refuses only one that is the last character.
  // Any other last character is answered, even a space: "12 " from 1 gives 3.
  if (tmp_str1[cursor - 1] == ';') return;
  if (cursor > static_cast<std::size_t>(kMaxLineLength)) return;
  engine.scan_position = static_cast<int16_t>(cursor);
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_ascii(c);
  return out;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

bool contains_ignore_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  // The bound includes a match at the very end: "BC" is found in "abc" at i = 1. An empty [part]
  // matches at once, even in empty text.
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (equals_ignore_case(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace tessivo
