#include "script/ScriptStatements.h"

#include <array>
#include <string_view>

#include "script/ScriptScan.h"

namespace tessivo {
namespace {

constexpr std::string_view kInvalidLabel = "Invalid Label";
constexpr std::string_view kError = "*Error* ";
constexpr std::string_view kMissingSemicolon = "*Error* Missing Semicolon ";
constexpr std::string_view kInsufficient = "*Error* Insufficient Parameters ";
constexpr std::string_view kInvalidCondition = " Invalid Condition ";

int16_t skipspaces(LineScan& s, int16_t from) {
  return s.engine.scan_position = scan_detail::scan(s.line, from, scan_detail::is_space);
}
int16_t skipcol(LineScan& s, int16_t from) {
  return s.engine.scan_position = scan_detail::scan(s.line, from, scan_detail::is_colon);
}
int16_t skipnosemicol(LineScan& s, int16_t from) {
  return s.engine.scan_position = scan_detail::scan(s.line, from, scan_detail::is_not_semicolon);
}
int16_t skipnonum(LineScan& s, int16_t from) {
  return s.engine.scan_position = scan_detail::scan(s.line, from, scan_detail::is_not_digit);
}
int16_t skipnum(LineScan& s, int16_t from) {
  return s.engine.scan_position = scan_detail::scan(s.line, from, scan_detail::is_digit);
}
int16_t skipnoalpha(LineScan& s, int16_t from) {
  return s.engine.scan_position = scan_detail::scan(s.line, from, scan_detail::is_below_65);
}
int16_t skipalpha(LineScan& s, int16_t from) {
  return s.engine.scan_position = scan_detail::scan(s.line, from, scan_detail::is_65_or_above);
}

// Characters [start] .. [end]-1 of the line, 1-based.
std::string_view span_of(const LineScan& s, int16_t start, int16_t end) {
  return std::string_view(s.line).substr(static_cast<std::size_t>(start - 1),
                                         static_cast<std::size_t>(end - start));
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

void assign_upper(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) c = upper_ascii(c);
}

// Item [k] of the open record, which grows the record's items up to it; items beyond the
// record's 99 go to a scratch item, and the line is rejected afterwards.
LineItem& item_at(LineScan& s, int k) {
  if (k > kMaxLineItems) {
    thread_local LineItem overflow;
    return overflow;
  }
  if (k > s.record.items_used) s.record.items_used = static_cast<int16_t>(k);
  return s.record.items[static_cast<std::size_t>(k)];
}

// Reads a number: skips to the next digit run and leaves pos after it. Nothing is read when
// the run reaches the end of the line.
bool read_number(LineScan& s, int32_t& value) {
  s.pos = skipnonum(s, s.pos);
  const int16_t start = s.pos;
  s.pos = skipnum(s, s.pos);
  if (s.pos < 1) return false;
  value = digit_run_value(span_of(s, start, s.pos));
  return true;
}

bool read_number_32767(LineScan& s, int32_t& value) {
  if (!read_number(s, value)) return false;
  value = compiler_intonly(value);
  return true;
}

// Reads a word: characters of code 65 and above.
bool read_word(LineScan& s, std::string_view& word) {
  s.pos = skipnoalpha(s, s.pos);
  const int16_t start = s.pos;
  s.pos = skipalpha(s, s.pos);
  if (s.pos < 1) return false;
  word = span_of(s, start, s.pos);
  return true;
}

// Reads the text from the next non-space up to the semicolon; without a semicolon the rest
// of the line, and "Invalid Label" when there is nothing at all. pos is left at the
// semicolon, or -1.
std::string_view text_to_semicolon(LineScan& s) {
  const int16_t start = skipspaces(s, s.pos);
  s.pos = skipnosemicol(s, start);
  if (s.pos >= 1) return span_of(s, start, s.pos);
  if (start >= 1) return std::string_view(s.line).substr(static_cast<std::size_t>(start - 1));
  return kInvalidLabel;
}

void standard_end_check(LineScan& s) {
  if (s.has_semicolon && s.pos != -1) {
    s.engine.line_error.clear();
  } else {
    s.engine.line_error = s.has_semicolon ? kError : kMissingSemicolon;
    s.pos = -1;
  }
}

// An action the statement does not know: always an error line.
void action_error(LineScan& s) {
  s.engine.line_error = s.has_semicolon ? kError : kMissingSemicolon;
  s.pos = -1;
}

bool has_condition_word(std::string_view word) {
  return contains_ignore_case(word, "GE") || contains_ignore_case(word, "LT") ||
         contains_ignore_case(word, "EQ");
}

// The pairs loop of M and V (and of S with those actions).
void scan_pairs(LineScan& s) {
  CompiledLine& rec = s.record;
  const auto length = static_cast<int16_t>(s.line.size());
  while (s.pos < length && !s.end_of_pairs && s.pos >= 1) {
    ++rec.item_count;
    LineItem& item = item_at(s, rec.item_count);
    int32_t value = 0;
    if (read_number_32767(s, value)) item.channel = static_cast<int16_t>(value);
    if (read_number_32767(s, value)) item.value = value;
    s.pos = skipspaces(s, s.pos);
    if (s.pos >= 1 && s.line[static_cast<std::size_t>(s.pos - 1)] == ';') s.end_of_pairs = true;
  }
  if (rec.item_count > kMaxLineItems) s.pos = -1;
}

// The values loop of A (and of S with that action); returns how many values were written.
int scan_values(LineScan& s) {
  const auto length = static_cast<int16_t>(s.line.size());
  int counter = 0;
  while (s.pos < length && !s.end_of_pairs && s.pos >= 1) {
    ++counter;
    LineItem& item = item_at(s, counter);
    int32_t value = 0;
    if (read_number_32767(s, value)) item.value = value;
    s.pos = skipspaces(s, s.pos);
    if (s.pos >= 1 && s.line[static_cast<std::size_t>(s.pos - 1)] == ';') s.end_of_pairs = true;
  }
  if (counter > kMaxLineItems) s.pos = -1;
  return counter;
}

void read_first_channel_and_count(LineScan& s) {
  int32_t value = 0;
  if (read_number_32767(s, value)) s.record.first_channel = static_cast<int16_t>(value);
  if (read_number_32767(s, value)) s.record.item_count = static_cast<int16_t>(value);
}

// Number written after a word up to the semicolon: spaces first, then its digits, 0 when
// there are none.
int32_t leading_number(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? 0 : digit_run_value(text.substr(first));
}

// Scans.

void scan_label(LineScan& s) {
  CompiledLine& rec = s.record;
  const int16_t start = skipcol(s, s.pos);
  s.pos = skipnosemicol(s, start);
  if (s.pos >= 1) {
    rec.label.assign(span_of(s, start, s.pos));
  } else if (start >= 1) {
    rec.label.assign(s.line, static_cast<std::size_t>(start - 1));
  } else {
    rec.label.assign(kInvalidLabel);
  }
  ScriptEngineState& e = s.engine;
  if (e.label_count < kMaxLabels) {
    ++e.label_count;
    LabelEntry& entry = e.label_table[static_cast<std::size_t>(e.label_count)];
    entry.name = rec.label;
    entry.line = e.compiled_count;
  }
  if (s.pos != -1) {
    e.line_error.clear();
  } else {
    e.line_error = kError;
  }
}

void scan_end(LineScan& s) { s.engine.line_error.clear(); }

void scan_branch(LineScan& s) {
  s.pos = skipalpha(s, s.pos);
  s.record.label.assign(text_to_semicolon(s));
  standard_end_check(s);
}

void scan_nothing(LineScan& s) { standard_end_check(s); }

void scan_pairs_statement(LineScan& s) {
  scan_pairs(s);
  standard_end_check(s);
}

void scan_async(LineScan& s) {
  read_first_channel_and_count(s);
  const int counter = scan_values(s);
  if (s.has_semicolon && s.pos != -1) {
    if (counter < s.record.item_count) {
      s.engine.line_error = kInsufficient;
      s.pos = -1;
    } else {
      s.engine.line_error.clear();
    }
  } else {
    standard_end_check(s);
  }
}

template <int Limit>
void scan_one_number(LineScan& s) {
  int32_t value = 0;
  if (read_number(s, value)) {
    if constexpr (Limit == 127) {
      s.record.number = compiler_intonly127(value);
    } else if constexpr (Limit == 255) {
      s.record.number = static_cast<int16_t>(compiler_bytonly(value));
    } else {
      s.record.number = static_cast<int16_t>(compiler_intonly(value));
    }
  }
  standard_end_check(s);
}

void scan_optional_number(LineScan& s) {
  s.pos = skipalpha(s, s.pos);
  const std::string_view text = text_to_semicolon(s);
  if (s.pos >= 1) s.record.number = static_cast<int16_t>(compiler_bytonly(digit_run_value(text)));
  standard_end_check(s);
}

void scan_busy(LineScan& s) {
  CompiledLine& rec = s.record;
  int32_t value = 0;
  if (read_number_32767(s, value)) rec.number = static_cast<int16_t>(value);
  const int16_t start = skipspaces(s, s.pos);
  s.pos = skipalpha(s, start);
  LineItem& item = item_at(s, 1);
  if (s.pos >= 1) assign_upper(item.action, span_of(s, start, s.pos));
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    const std::string_view label = text_to_semicolon(s);
    if (s.pos >= 1) item.label.assign(label);
  } else if (is_one(item.action, 'D') || is_one(item.action, 'P')) {
    const int16_t after_word = s.pos;
    s.pos = skipnosemicol(s, after_word);
    if (s.pos >= 1) item.value = compiler_intonly(leading_number(span_of(s, after_word, s.pos)));
  } else if (is_one(item.action, 'H')) {
    s.pos = skipnosemicol(s, s.pos);
  } else {
    s.pos = -1;
  }
  standard_end_check(s);
}

void scan_if(LineScan& s) {
  CompiledLine& rec = s.record;
  s.pos = skipalpha(s, s.pos);
  std::string_view word;
  if (read_word(s, word)) {
    assign_upper(rec.letter, word);
  } else {
    s.pos = -1;
  }
  const char first = rec.letter.empty() ? '\0' : rec.letter[0];
  if (first == 'X' || first == 'Y' || first == 'Z') s.pos = -1;
  int32_t value = 0;
  if (read_number_32767(s, value)) rec.number = static_cast<int16_t>(value);
  if (read_word(s, word)) rec.compare_word.assign(word);
  if (read_number_32767(s, value)) rec.compare_value = value;
  LineItem& item = item_at(s, 1);
  if (read_word(s, word)) {
    assign_upper(item.action, word);
  } else {
    item.action = "U";
  }
  s.pos = skipalpha(s, s.pos);
  item.label.assign(text_to_semicolon(s));
  if (s.has_semicolon && s.pos != -1) {
    if (has_condition_word(rec.compare_word)) {
      s.engine.line_error.clear();
    } else {
      s.engine.line_error = kInvalidCondition;
      s.pos = -1;
    }
  } else {
    standard_end_check(s);
  }
  if (is_one(item.action, 'G') || is_one(item.action, 'J') || is_one(item.action, 'H')) return;
  if (is_one(item.action, 'P') && is_plain_number(item.label)) {
    item.value = compiler_intonly(digit_run_value(trim_spaces(item.label)));
    return;
  }
  // An unknown action, or a P whose script number is missing or not a number.
  action_error(s);
}

void scan_sensor(LineScan& s) {
  CompiledLine& rec = s.record;
  rec.compare_word = "GE";
  int32_t value = 0;
  if (read_number_32767(s, value)) rec.number = static_cast<int16_t>(value);
  std::string_view word;
  if (read_word(s, word)) rec.compare_word.assign(word);
  if (read_number_32767(s, value)) rec.compare_value = value;
  s.pos = skipspaces(s, s.pos);
  if (s.pos == -1) {
    rec.action_kind = 5;
  } else {
    switch (upper_ascii(s.line[static_cast<std::size_t>(s.pos - 1)])) {
      case 'M':
        rec.action_kind = 0;
        break;
      case 'A':
        rec.action_kind = 1;
        break;
      case 'V':
        rec.action_kind = 2;
        break;
      default:
        rec.action_kind = 5;
        s.pos = -1;
    }
  }
  const bool condition_ok = has_condition_word(rec.compare_word);
  if (rec.action_kind == 0 || rec.action_kind == 2) {
    scan_pairs(s);
    if (s.has_semicolon && s.pos != -1) {
      if (condition_ok) {
        s.engine.line_error.clear();
      } else {
        s.engine.line_error = kInvalidCondition;
        s.pos = -1;
      }
    } else {
      standard_end_check(s);
    }
  } else if (rec.action_kind == 1) {
    read_first_channel_and_count(s);
    const int counter = scan_values(s);
    if (s.has_semicolon && s.pos != -1) {
      if (!condition_ok) {
        // Kept: such a condition never holds when run.
        s.engine.line_error = kInvalidCondition;
      } else if (counter < rec.item_count) {
        s.engine.line_error = kInsufficient;
        s.pos = -1;
      } else {
        s.engine.line_error.clear();
      }
    } else {
      standard_end_check(s);
    }
  } else {
    standard_end_check(s);
  }
}

void scan_clock(LineScan& s) {
  CompiledLine& rec = s.record;
  s.pos = skipalpha(s, s.pos);
  std::string_view word;
  if (read_word(s, word)) assign_upper(rec.time_unit, word);
  int16_t start = skipnonum(s, s.pos);
  s.pos = skipnoalpha(s, start);
  if (s.pos >= 1) rec.label.assign(trim_spaces(span_of(s, start, s.pos)));
  start = s.pos;
  s.pos = skipalpha(s, start);
  LineItem& item = item_at(s, 1);
  if (s.pos >= 1) assign_upper(item.action, span_of(s, start, s.pos));
  const std::string_view label = text_to_semicolon(s);
  if (s.pos >= 1) item.label.assign(label);
  standard_end_check(s);
  if (!is_one(rec.time_unit, 'H') && !is_one(rec.time_unit, 'M') && !is_one(rec.time_unit, 'S'))
    item.action = "U";
  if (!is_one(item.action, 'G') && !is_one(item.action, 'J')) action_error(s);
}

// Descriptions.

void describe_label(const CompiledLine& r, std::string& out) {
  out += "Label [";
  out += r.label;
  out += ']';
}
void describe_end(const CompiledLine&, std::string& out) { out += "End Script"; }
void describe_goto(const CompiledLine& r, std::string& out) {
  out += "Goto [";
  out += r.label;
  out += ']';
}
void describe_gosub(const CompiledLine& r, std::string& out) {
  out += "GoSub [";
  out += r.label;
  out += ']';
}
void describe_return(const CompiledLine&, std::string& out) { out += "Return from GoSub"; }
void describe_limit(const CompiledLine& r, std::string& out) {
  out += "Max Goto Loop Count = ";
  append_number(out, r.number);
}
void describe_reset(const CompiledLine&, std::string& out) { out += "Reset Goto Loop Counter "; }
void describe_move(const CompiledLine& r, std::string& out) {
  out += "Move ";
  append_number(out, r.item_count);
  out += " Servos/Motors";
}
void describe_speed(const CompiledLine& r, std::string& out) {
  out += "Set Speed for ";
  append_number(out, r.item_count);
  out += " Servos";
}
void describe_async(const CompiledLine& r, std::string& out) {
  out += "Async Move ";
  append_number(out, r.item_count);
  out += " Servos";
}
void describe_delay(const CompiledLine& r, std::string& out) {
  out += "Delay ";
  append_number(out, r.number);
  out += " Millisec";
}
void describe_device(const CompiledLine& r, std::string& out) {
  out += "Set Maestro ID = ";
  append_number(out, r.number);
}
void describe_restart(const CompiledLine& r, std::string& out) {
  out += "Run Internal Script# ";
  append_number(out, r.number);
}
void describe_halt(const CompiledLine&, std::string& out) { out += "Halt Internal Scripts"; }

void describe_busy(const CompiledLine& r, std::string& out) {
  const LineItem& item = r.items[1];
  out += "If Script#";
  append_number(out, r.number);
  out += " Busy";
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    out += is_one(item.action, 'G') ? " Goto [" : " GoSub [";
    out += item.label;
    out += ']';
  } else if (is_one(item.action, 'D')) {
    out += " Delay ";
    append_number(out, item.value);
    out += " Millisec";
  } else if (is_one(item.action, 'P')) {
    out += " Run Script#";
    append_number(out, item.value);
  } else if (is_one(item.action, 'H')) {
    out += " Stop All Internal Scripts ";
  } else {
    out += " Unrecognised Function ";
  }
}

void describe_if(const CompiledLine& r, std::string& out) {
  const LineItem& item = r.items[1];
  if (is_one(r.letter, 'S')) {
    out += "IF Sensor(";
    append_number(out, r.number);
    out += ") Condition ";
  } else if (is_one(r.letter, 'X')) {
    out += "IF Camera - X value Condition ";
  } else if (is_one(r.letter, 'Y')) {
    out += "IF Camera - Y value Condition ";
  } else if (is_one(r.letter, 'Z')) {
    out += "IF Camera - XY value Conditions ";
  } else {
    out += "Undefined Sensor Condition ";
  }
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    out += is_one(item.action, 'G') ? "Goto " : "GoSub ";
    out += item.label;
  } else if (is_one(item.action, 'P')) {
    out += "Run Internal Script#";
    if (is_plain_number(item.label)) {
      append_number(out, item.value);
    } else {
      out += item.label;  // shows the faulty script number as written
    }
  } else if (is_one(item.action, 'H')) {
    out += "Stop All Internal Scripts ";
  } else {
    out += "Unrecognised Command ";
  }
}

void describe_sensor(const CompiledLine& r, std::string& out) {
  if (r.action_kind != 0 && r.action_kind != 1 && r.action_kind != 2) {
    out += "Sensor Invalid Statement";
    return;
  }
  out += "Sensor(";
  append_number(out, r.number);
  if (r.action_kind == 0) {
    out += ") Condition Move ";
    append_number(out, r.item_count);
    out += " Servos/Motors";
  } else if (r.action_kind == 2) {
    out += ") Condition Set Speed for ";
    append_number(out, r.item_count);
    out += " Servos";
  } else {
    out += ") Condition Async Move ";
    append_number(out, r.item_count);
    out += " Servos";
  }
}

void describe_clock(const CompiledLine& r, std::string& out) {
  const LineItem& item = r.items[1];
  out += "Check Time(";
  if (is_one(r.time_unit, 'H')) {
    out += " hours:min:sec";
  } else if (is_one(r.time_unit, 'M')) {
    out += " min:sec";
  } else if (is_one(r.time_unit, 'S')) {
    out += " sec";
  }
  out += ") = ";
  out += r.label;
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    out += is_one(item.action, 'G') ? " Goto " : " GoSub ";
    out += item.label;
  } else {
    out += " Unrecognised Command ";
  }
}

constexpr std::array<StatementRule, 18> kStatementRules{{
    {':', 'L', scan_label, describe_label},
    {'E', 'E', scan_end, describe_end},
    {'G', 'G', scan_branch, describe_goto},
    {'J', 'J', scan_branch, describe_gosub},
    {'R', 'R', scan_optional_number, describe_return},
    {'N', 'N', scan_one_number<32767>, describe_limit},
    {'F', 'F', scan_nothing, describe_reset},
    {'M', 'M', scan_pairs_statement, describe_move},
    {'V', 'V', scan_pairs_statement, describe_speed},
    {'A', 'A', scan_async, describe_async},
    {'D', 'D', scan_one_number<32767>, describe_delay},
    {'K', 'K', scan_one_number<127>, describe_device},
    {'P', 'P', scan_one_number<255>, describe_restart},
    {'H', 'H', scan_optional_number, describe_halt},
    {'B', 'B', scan_busy, describe_busy},
    {'O', 'O', scan_clock, describe_clock},
    {'S', 'S', scan_sensor, describe_sensor},
    {'I', 'I', scan_if, describe_if},
}};

// Row index + 1 by character code; 0 for characters that open no statement.
constexpr std::array<uint8_t, 256> kRuleByCode = [] {
  std::array<uint8_t, 256> table{};
  for (std::size_t i = 0; i < kStatementRules.size(); ++i) {
    table[static_cast<unsigned char>(kStatementRules[i].letter)] = static_cast<uint8_t>(i + 1);
  }
  return table;
}();

}  // namespace

std::span<const StatementRule> statement_rules() { return kStatementRules; }

const StatementRule* find_statement_rule(char letter) {
  const uint8_t row = kRuleByCode[static_cast<unsigned char>(letter)];
  return row == 0 ? nullptr : &kStatementRules[row - 1u];
}

std::string describe_record(const CompiledLine& record) {
  char letter = '\0';
  if (record.if_form) {
    letter = 'I';
  } else if (is_one(record.letter, 'L')) {
    letter = ':';
  } else if (record.letter.size() == 1) {
    letter = record.letter[0];
  }
  std::string out;
  if (const StatementRule* rule = find_statement_rule(letter)) rule->describe(record, out);
  return out;
}

void append_number(std::string& out, int64_t value) {
  if (value >= 0 && value < 10) {
    out.push_back(static_cast<char>('0' + value));
    return;
  }
  std::array<char, 24> digits{};
  std::size_t at = digits.size();
  const bool negative = value < 0;
  // Work on the negative side so that the most negative value needs no special case.
  int64_t rest = negative ? value : -value;
  do {
    digits[--at] = static_cast<char>('0' - rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) digits[--at] = '-';
  out.append(digits.data() + at, digits.size() - at);
}

bool is_plain_number(std::string_view text) {
  const std::string_view trimmed = trim_spaces(text);
  if (trimmed.empty()) return false;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tessivo
