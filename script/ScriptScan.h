// The statement scanner's primitives and number clamps. Positions are 1-based character
// positions in a line; every primitive leaves its answer in `engine.scan_position`, -1 when
// the scan ran off the end of the line without meeting its stop class.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/ScriptEngineState.h"

namespace tessivo {

namespace scan_detail {

// The cursor walk shared by the primitives (inline so the statement scanner's hot loops can
// use it directly); the stop class is always the complement of the skip class.
template <typename Skip>
inline int16_t scan(const std::string& text, int16_t start1, Skip skip) {
  if (start1 < 1 || static_cast<std::size_t>(start1) > text.size()) return -1;
  const std::size_t last = text.size();
  std::size_t cursor = static_cast<std::size_t>(start1);
  while (cursor < last && skip(static_cast<unsigned char>(text[cursor - 1]))) ++cursor;
  if (skip(static_cast<unsigned char>(text[cursor - 1]))) return -1;
  if (cursor > static_cast<std::size_t>(kMaxLineLength)) return -1;
  return static_cast<int16_t>(cursor);
}

// The reader of numbers' walk: scan(text, from, is_not_digit) to the next digit run and then
// scan(.., is_digit) over it, in one walk that also takes the run's value. The start of the
// digits (the first scan's answer) goes to [start], the second scan's answer is returned and
// the run's value, as digit_run_value reads it, goes to [value] (0 when the answer is -1).
inline int16_t scan_number(const std::string& text, int16_t from, int16_t& start, int32_t& value) {
  constexpr int64_t kMax = 2147483647;
  constexpr std::size_t kMaxPosition = kMaxLineLength;
  const auto digit = [](char c) { return static_cast<unsigned char>(c) - unsigned{'0'} <= 9u; };
  value = 0;
  start = -1;
  const std::size_t last = text.size();
  if (from < 1 || static_cast<std::size_t>(from) > last) return -1;
  const char* const at = text.data() - 1;  // 1-based positions
  std::size_t cursor = static_cast<std::size_t>(from);
  while (cursor < last && !digit(at[cursor])) ++cursor;
  if (!digit(at[cursor]) || cursor > kMaxPosition) return -1;
  start = static_cast<int16_t>(cursor);
  int64_t run = 0;
  // The text's terminating null (at[last + 1]) ends a run that reaches the end of the line.
  while (digit(at[cursor])) {
    run = std::min<int64_t>(run * 10 + (at[cursor] - '0'), kMax);
    ++cursor;
  }
  if (cursor > last) return -1;  // the run reaches the end of the line
  if (cursor > kMaxPosition) return -1;
  value = static_cast<int32_t>(run);
  return static_cast<int16_t>(cursor);
}

inline bool is_space(unsigned c) { return c == ' '; }
inline bool is_colon(unsigned c) { return c == ':'; }
inline bool is_not_semicolon(unsigned c) { return c != ';'; }
inline bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
inline bool is_not_digit(unsigned c) { return !is_digit(c); }
inline bool is_below_65(unsigned c) { return c < 65; }
inline bool is_65_or_above(unsigned c) { return c >= 65; }

}  // namespace scan_detail

// Each primitive moves a cursor right from [start1] while it is before the last character
// and the character under it belongs to the primitive's skip class, then answers the cursor
// when the character there belongs to the stop class (the complement), else -1. A [start1]
// below 1 or beyond the end of [tmp_str1], or an answer that does not fit 16 bits, gives -1.
void compiler_skipspaces(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1);
void compiler_skipcol(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1);
void compiler_skipnosemicol(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1);
void compiler_skipnonum(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1);
void compiler_skipnum(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1);
void compiler_skipnoalpha(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1);
void compiler_skipalpha(ScriptEngineState& engine, const std::string& tmp_str1, int16_t start1);

// Statement-start scan of the compiler window's save routine: skips codes 59 to 64 and, before
// the last character, codes below 57; answers -1 when it stops on a semicolon.
void compiler_skipseminoalpha(ScriptEngineState& engine, const std::string& tmp_str1,
                              int16_t start1);

// Clamps applied to every number a statement stores (inline: the scans apply them to each).
inline int32_t compiler_intonly(int32_t val1) { return val1 <= 32767 ? val1 : 32767; }
inline int32_t compiler_bytonly(int32_t val1) { return val1 < 256 ? val1 : 255; }
// Above 127 gives 127. Values stored by the compiler are never negative; the lower bound only
// keeps the narrowing well defined for any caller.
inline int16_t compiler_intonly127(int32_t val1) {
  if (val1 >= 128) return 127;
  if (val1 < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(val1);
}

// Value of a run of decimal digits; a run too long for 32 bits saturates at INT32_MAX, so the
// clamps above turn it into their limit.
inline int32_t digit_run_value(std::string_view digits) {
  constexpr int64_t kMax = 2147483647;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > kMax) return static_cast<int32_t>(kMax);
  }
  return static_cast<int32_t>(value);
}

// Letters compare without regard to case in the language; bytes above 127 are left alone.
inline char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string upper_ascii(std::string_view text);
// Whether [text] is exactly the one character [c] (record letters and action words).
inline bool is_one(std::string_view text, char c) { return text.size() == 1 && text[0] == c; }
inline bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  }
  return true;
}
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);
bool contains_ignore_case(std::string_view text, std::string_view part);

}  // namespace tessivo
