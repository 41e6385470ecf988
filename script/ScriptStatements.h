// The one table of statement letters: for each letter the record letter it stores, the
// procedure that scans its operands into the opened record and the builder of its listing
// description. The compiler and the compiler window both go through this table.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ScriptEngineState.h"

namespace tessivo {

// A problem a scan met on its line: the columns it concerns (1-based, [end_column] one past
// the last) and the reason in plain words.
struct LineProblem {
  int column = 0;
  int end_column = 0;
  std::string reason;
};

// The line being compiled. The compiler opens [record] before calling the statement's scan;
// the scan leaves `engine.line_error` set and [pos] at -1 when the line is to be dropped.
// Beside that, the scan says why in [fault] (the first fault it met) and notes in [warnings]
// what it compiles differently than written; they become the compile's diagnostics.
struct LineScan {
  ScriptEngineState& engine;
  const std::string& line;
  CompiledLine& record;
  int16_t pos = 0;  // starts at the statement letter
  bool end_of_pairs = false;
  bool has_semicolon = false;
  LineProblem fault;  // reason empty while none was met
  std::vector<LineProblem> warnings;
};

using StatementScan = void (*)(LineScan& scan);
// Appends the listing description of [record] to [out].
using StatementDescribe = void (*)(const CompiledLine& record, std::string& out);

struct StatementRule {
  char letter;         // upper-case statement letter as written (':' for labels)
  char record_letter;  // `letter` of the opened record ('L' for labels)
  StatementScan scan;
  StatementDescribe describe;
  const char* form;     // how it is written, e.g. "M c v [c v ...];"
  const char* meaning;  // what it does when run, one sentence
};

// Every statement of the language, in the order of the language's statement table.
std::span<const StatementRule> statement_rules();

// The rule for an upper-cased statement letter; nullptr for unrecognised and reserved letters.
const StatementRule* find_statement_rule(char letter);

// The description of a compiled record, looked up by its statement (label lines, `I` lines
// by `if_form`, everything else by `letter`); empty for a record no rule describes.
std::string describe_record(const CompiledLine& record);

// Appends the decimal form of [value].
void append_number(std::string& out, int64_t value);

// The decimal form of a number, held in place, to append with other parts.
class NumberText {
 public:
  explicit NumberText(int64_t value)
      : size_(static_cast<std::size_t>(
            std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr -
            digits_.data())) {}
  operator std::string_view() const { return {digits_.data(), size_}; }

 private:
  std::array<char, 20> digits_;  // the longest is INT64_MIN: a sign and 19 digits
  std::size_t size_;
};

// Appends [parts] (texts and NumberTexts) to [out] in order, growing [out] once for all of them:
// the listing's lines are made of a few short parts each.
template <typename... Parts>
void append_parts(std::string& out, const Parts&... parts) {
  const std::array<std::string_view, sizeof...(Parts)> texts{std::string_view(parts)...};
  std::size_t size = 0;
  for (const std::string_view text : texts) size += text.size();
  const std::size_t from = out.size();
  out.resize(from + size);
  char* at = out.data() + from;
  for (const std::string_view text : texts) at = std::copy_n(text.data(), text.size(), at);
}

// [text] in quotes for a diagnostic's reason, cut short when it is long.
std::string quoted(std::string_view text);

// True when [text], spaces around it removed, is a non-empty run of decimal digits.
bool is_plain_number(std::string_view text);

}  // namespace tessivo
