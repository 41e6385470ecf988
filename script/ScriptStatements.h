// The one table of statement letters: for each letter the record letter it stores, the
// procedure that scans its operands into the opened record and the builder of its listing
// description. The compiler and the compiler window both go through this table.
#pragma once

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

// [text] in quotes for a diagnostic's reason, cut short when it is long.
std::string quoted(std::string_view text);

// True when [text], spaces around it removed, is a non-empty run of decimal digits.
bool is_plain_number(std::string_view text);

}  // namespace tessivo
