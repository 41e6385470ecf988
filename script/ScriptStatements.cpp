#include "script/ScriptStatements.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "script/ScriptRuntime.h"
#include "script/ScriptScan.h"

namespace tessivo {
namespace {

using namespace std::string_view_literals;


// The primitives' walk over the line being compiled for a skip class without the null
// character: it stops at the text's terminating null, one past the last character, instead of
// checking the end at every step (the line is never longer than 16-bit positions reach). The
// other classes take the shared walk, scan_detail::scan.
template <typename Skip>
[[gnu::always_inline]] inline int16_t walk_to_null(LineScan& s, int16_t from, Skip skip) {
  if (from < 1 || from > s.length) return s.scan_position = -1;
  int cursor = from;
  while (skip(static_cast<unsigned char>(s.text[cursor]))) ++cursor;
  return s.scan_position = static_cast<int16_t>(cursor > s.length ? -1 : cursor);
}

int16_t skipspaces(LineScan& s, int16_t from) { return walk_to_null(s, from, scan_detail::is_space); }
int16_t skipcol(LineScan& s, int16_t from) { return walk_to_null(s, from, scan_detail::is_colon); }
int16_t skipnosemicol(LineScan& s, int16_t from) {
  if (from < 1 || from > s.length) return s.scan_position = -1;
  const auto* at = static_cast<const char*>(
      std::memchr(s.text + from, ';', static_cast<std::size_t>(s.length - from + 1)));
  return s.scan_position = static_cast<int16_t>(at == nullptr ? -1 : at - s.text);
}
int16_t skipnonum(LineScan& s, int16_t from) {
  return s.scan_position = scan_detail::scan(s.line, from, scan_detail::is_not_digit);
}
int16_t skipnoalpha(LineScan& s, int16_t from) {
  return s.scan_position = scan_detail::scan(s.line, from, scan_detail::is_below_65);
}
int16_t skipalpha(LineScan& s, int16_t from) {
  return walk_to_null(s, from, scan_detail::is_65_or_above);
}

// Characters [start] .. [end]-1 of the line, 1-based; [start] is a position on the line and
// [end] not before it. What lies past the end of the line is not part of the span.
std::string_view span_of(const LineScan& s, int16_t start, int16_t end) {
  const int count = std::min<int>(end, s.length + 1) - start;
  return std::string_view(s.text + start, static_cast<std::size_t>(count));
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Sets [out] to [text], a part of the line being compiled or a constant, never of [out] itself:
// clearing and appending keeps [out]'s storage, as assign does, without allowing for overlap.
void set_text(std::string& out, std::string_view text) {
  out.clear();
  out.append(text);
}

void assign_upper(std::string& out, std::string_view text) {
  if (text.size() == 1) {  // an action or a record letter: most words this sets
    out.clear();
    out.push_back(upper_ascii(text[0]));
    return;
  }
  set_text(out, text);
  for (char& c : out) c = upper_ascii(c);
}

int line_end(const LineScan& s) { return s.length + 1; }

// Column of the first ';' at or after [from], or the end of the line.
int semicolon_or_end(const LineScan& s, int from) {
  const auto at = s.line.find(';', static_cast<std::size_t>(std::max(from, 1) - 1));
  return at == std::string::npos ? line_end(s) : static_cast<int>(at) + 1;
}

// End of the word starting at column [from]: the first space or ';' after it.
int word_end(const LineScan& s, int from) {
  const auto at = s.line.find_first_of(" ;", static_cast<std::size_t>(from));
  return at == std::string::npos ? line_end(s) : static_cast<int>(at) + 1;
}

// Notes the first fault of the line; later ones follow from it.
void fault(LineScan& s, int column, int end_column, std::string reason) {
  if (!s.fault.reason.empty()) return;
  s.fault.column = std::max(column, 1);
  s.fault.end_column = std::max(end_column, s.fault.column + 1);
  s.fault.reason = std::move(reason);
}

void warn(LineScan& s, int column, int end_column, std::string reason) {
  LineProblem& w = s.warnings.emplace_back();
  w.column = std::max(column, 1);
  w.end_column = std::max(end_column, w.column + 1);
  w.reason = std::move(reason);
}

std::string number_text(int64_t value) {
  std::string out;
  append_number(out, value);
  return out;
}

// A number read from the line: its value before any clamp and its columns.
struct Number {
  int32_t value = 0;
  int start = 0;
  int end = 0;
};

// A word read from the line and its columns.
struct Word {
  std::string_view text;
  int start = 0;
  int end = 0;
};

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
// the run reaches the end of the line; the fault then names [what] was expected.
// [stray_after], when given, names what a further number would follow: text with no digit
// where one was looked for is then stray text after them.
void stray_text_fault(LineScan& s, int16_t from, const char* after);

// Why a number was not read, from where the reading started and where its digits did.
[[gnu::noinline]] void number_fault(LineScan& s, int16_t from, int16_t start,
                                    std::string_view what, const char* stray_after) {
  if (from >= 1 && start < 1) {
    if (stray_after != nullptr) stray_text_fault(s, from, stray_after);
    fault(s, semicolon_or_end(s, from), semicolon_or_end(s, from) + 1,
          "expected " + std::string(what));
  } else if (start >= 1) {
    fault(s, start, line_end(s),
          "the number " + quoted(std::string_view(s.line).substr(start - 1)) +
              " ends the line: a ';' must follow it");
  }
}

// Inline everywhere: the callers' constant arguments then cost nothing on the way.
[[gnu::always_inline]] inline bool read_number(LineScan& s, Number& n, std::string_view what,
                                               const char* stray_after = nullptr) {
  const int16_t from = s.pos;
  int16_t start = -1;
  int32_t value = 0;
  s.pos = s.scan_position = scan_detail::scan_number(s.line, from, start, value);
  if (s.pos < 1) [[unlikely]] {
    number_fault(s, from, start, what, stray_after);
    return false;
  }
  n.value = value;
  n.start = start;
  n.end = s.pos;
  return true;
}

[[gnu::noinline]] void clamp_warning(LineScan& s, const Number& n, int32_t limit) {
  warn(s, n.start, n.end,
       quoted(span_of(s, static_cast<int16_t>(n.start), static_cast<int16_t>(n.end))) +
           " is above " + number_text(limit) + " and is taken as " + number_text(limit));
}

// A number above [limit] is taken as [limit]: compiled, but not as written.
inline int32_t clamp_noted(LineScan& s, const Number& n, int32_t limit) {
  if (n.value <= limit) [[likely]] return n.value;
  clamp_warning(s, n, limit);
  return limit;
}

[[gnu::always_inline]] inline bool read_number_32767(LineScan& s, int32_t& value,
                                                     std::string_view what,
                                                     const char* stray_after = nullptr) {
  Number n;
  if (!read_number(s, n, what, stray_after)) return false;
  value = compiler_intonly(clamp_noted(s, n, 32767));
  return true;
}

// Reads a word: characters of code 65 and above.
bool read_word(LineScan& s, Word& word) {
  const int16_t start = skipnoalpha(s, s.pos);
  s.pos = skipalpha(s, start);
  if (s.pos < 1) return false;
  word.text = span_of(s, start, s.pos);
  word.start = start;
  word.end = s.pos;
  return true;
}

// Reads the text from the next non-space up to the semicolon; without a semicolon the rest
// of the line, and "Invalid Label" when there is nothing at all. pos is left at the
// semicolon, or -1. [column] (when given) receives where the text starts.
std::string_view text_to_semicolon(LineScan& s, int16_t* column = nullptr) {
  const int16_t start = skipspaces(s, s.pos);
  if (column != nullptr) *column = start < 1 ? 0 : start;
  s.pos = skipnosemicol(s, start);
  if (s.pos >= 1) return span_of(s, start, s.pos);
  if (start >= 1) return std::string_view(s.line).substr(static_cast<std::size_t>(start - 1));
  return kInvalidLabel;
}

void standard_end_check(LineScan& s) {
  if (s.has_semicolon() && s.pos != -1) {
    s.mark = LineMark::None;
  } else {
    s.mark = s.has_semicolon() ? LineMark::Error : LineMark::MissingSemicolon;
    s.pos = -1;
  }
}

// An action the statement does not know: always an error line.
void action_error(LineScan& s) {
  s.mark = s.has_semicolon() ? LineMark::Error : LineMark::MissingSemicolon;
  s.pos = -1;
}

// Whether GE, LT or EQ (in any case) is somewhere in [word]: one pass over its letter pairs.
bool has_condition_word(std::string_view word) {
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    const char a = upper_ascii(word[i]);
    const char b = upper_ascii(word[i + 1]);
    if ((a == 'G' && b == 'E') || (a == 'L' && b == 'T') || (a == 'E' && b == 'Q')) return true;
  }
  return false;
}

// The condition word of an S or I line, as the diagnostics see it: a word without GE, LT or
// EQ is a fault (or, where the line is kept, a warning); one that only contains them compiles
// but never holds when run.
void check_condition_word(LineScan& s, const Word& word, bool kept_when_invalid) {
  if (word.start < 1) return;
  if (!has_condition_word(word.text)) {
    const std::string reason = quoted(word.text) + " is not a condition: use GE, LT or EQ";
    if (kept_when_invalid) {
      warn(s, word.start, word.end, reason + "; the line is kept but never acts");
    } else {
      fault(s, word.start, word.end, reason);
    }
  } else if (!equals_ignore_case(word.text, "GE") && !equals_ignore_case(word.text, "LT") &&
             !equals_ignore_case(word.text, "EQ")) {
    warn(s, word.start, word.end,
         quoted(word.text) + " is accepted, but only GE, LT or EQ exactly can hold when run: " +
             "this condition never holds");
  }
}

// Text that stands where a further pair or value was looked for and holds no digit.
void stray_text_fault(LineScan& s, int16_t from, const char* after) {
  if (from < 1 || s.line[static_cast<std::size_t>(from - 1)] == ';') return;
  fault(s, from, word_end(s, from),
        "unexpected " + quoted(span_of(s, from, static_cast<int16_t>(word_end(s, from)))) +
            " after the " + after + ": only ';' may follow them");
}

// The numbers of a plain list: after whatever stands before its first digit (the statement
// letter or the action), up to the first ';' of the line nothing but digits and spaces, at
// least one number and none above 32767, a whole number of items of [PerItem] numbers each,
// and the items after [first_item] within a record's 99. Such a list is what the number loops
// below read without a diagnostic; this reads it in one walk into [values] and answers how
// many numbers it holds, or 0 (leaving the line's scan as it was) for anything else, which the
// loops then read with their diagnostics.
template <int PerItem>
int read_plain_list(const LineScan& s, int first_item, int16_t (&values)[PerItem * kMaxLineItems],
                    int16_t& semicolon) {
  if (s.pos < 1 || s.pos >= s.length || s.end_of_pairs || first_item >= kMaxLineItems) return 0;
  const char* const text = s.text;
  const auto is_digit = [](char c) { return static_cast<unsigned char>(c) - unsigned{'0'} <= 9u; };
  int at = s.pos;
  // The loops skip anything but a digit to the first number; a ';' on the way is theirs.
  while (!is_digit(text[at]) && text[at] != ';' && text[at] != '\0') ++at;
  int count = 0;
  const int most = PerItem * (kMaxLineItems - first_item);
  for (;;) {
    while (text[at] == ' ') ++at;
    const unsigned digit = static_cast<unsigned char>(text[at]) - unsigned{'0'};
    if (digit > 9) break;
    const int run = at;
    unsigned value = digit;  // wraps for a long run, which its length then refuses
    for (unsigned next; (next = static_cast<unsigned char>(text[++at]) - unsigned{'0'}) <= 9;)
      value = value * 10 + next;
    if (at - run > 5 || value > 32767 || count == most) return 0;
    values[count++] = static_cast<int16_t>(value);
  }
  // The text's terminating null (one past the end) or any other character ends it unread.
  if (text[at] != ';' || count == 0 || count % PerItem != 0) return 0;
  semicolon = static_cast<int16_t>(at);
  return count;
}

// The pairs loop of M and V (and of S with those actions).
void scan_pairs(LineScan& s) {
  CompiledLine& rec = s.record;
  int16_t values[2 * kMaxLineItems];
  int16_t semicolon = 0;
  if (const int count = read_plain_list<2>(s, rec.item_count, values, semicolon)) {
    for (int i = 0; i < count; i += 2) {
      LineItem& item = rec.items[static_cast<std::size_t>(++rec.item_count)];
      item.channel = values[i];
      item.value = values[i + 1];
    }
    rec.items_used = std::max(rec.items_used, rec.item_count);
    s.pos = s.scan_position = semicolon;
    s.end_of_pairs = true;
    return;
  }
  const int16_t length = s.length;
  while (s.pos < length && !s.end_of_pairs && s.pos >= 1) {
    ++rec.item_count;
    LineItem& item = item_at(s, rec.item_count);
    int32_t value = 0;
    Number channel;
    if (read_number(s, channel, "a channel and its value",
                    rec.item_count > 1 ? "pairs" : nullptr)) {
      item.channel = static_cast<int16_t>(compiler_intonly(clamp_noted(s, channel, 32767)));
      const bool had_fault = !s.fault.reason.empty();
      if (read_number_32767(s, value, "a value")) {
        item.value = value;
      } else if (!had_fault && s.fault.reason.rfind("expected", 0) == 0) {
        s.fault.reason.clear();
        fault(s, channel.start, channel.end,
              "channel " + quoted(span_of(s, static_cast<int16_t>(channel.start),
                                          static_cast<int16_t>(channel.end))) +
                  " has no value: the numbers come in channel and value pairs");
      }
    }
    s.pos = skipspaces(s, s.pos);
    if (s.pos >= 1 && s.line[static_cast<std::size_t>(s.pos - 1)] == ';') s.end_of_pairs = true;
  }
  if (rec.item_count > kMaxLineItems) {
    fault(s, 1, line_end(s),
          "more than " + number_text(kMaxLineItems) + " pairs on one line: split it");
    s.pos = -1;
  }
}

// The values loop of A (and of S with that action); returns how many values were written.
int scan_values(LineScan& s) {
  int16_t values[kMaxLineItems];
  int16_t semicolon = 0;
  if (const int count = read_plain_list<1>(s, 0, values, semicolon)) {
    CompiledLine& rec = s.record;
    for (int i = 0; i < count; ++i) rec.items[static_cast<std::size_t>(i + 1)].value = values[i];
    rec.items_used = std::max(rec.items_used, static_cast<int16_t>(count));
    s.pos = s.scan_position = semicolon;
    s.end_of_pairs = true;
    return count;
  }
  const int16_t length = s.length;
  int counter = 0;
  while (s.pos < length && !s.end_of_pairs && s.pos >= 1) {
    ++counter;
    LineItem& item = item_at(s, counter);
    int32_t value = 0;
    if (read_number_32767(s, value, "a value", counter > 1 ? "values" : nullptr)) item.value = value;
    s.pos = skipspaces(s, s.pos);
    if (s.pos >= 1 && s.line[static_cast<std::size_t>(s.pos - 1)] == ';') s.end_of_pairs = true;
  }
  if (counter > kMaxLineItems) {
    fault(s, 1, line_end(s),
          "more than " + number_text(kMaxLineItems) + " values on one line: split it");
    s.pos = -1;
  }
  return counter;
}

// Reads the first channel and the declared count of a multiple-target move; the count's
// columns go to [count].
void read_first_channel_and_count(LineScan& s, Number& count) {
  int32_t value = 0;
  if (read_number_32767(s, value, "the first channel"))
    s.record.first_channel = static_cast<int16_t>(value);
  if (read_number(s, count, "the number of targets"))
    s.record.item_count = static_cast<int16_t>(compiler_intonly(clamp_noted(s, count, 32767)));
}

std::string counted(int count, const char* one, const char* many) {
  return number_text(count) + " " + (count == 1 ? one : many);
}

// What the end check of a multiple-target move found, as the diagnostics say it; [count] is
// where the declared count is written.
void note_value_count(LineScan& s, int counter, const Number& count) {
  const int declared = s.record.item_count;
  if (counter < declared) {
    fault(s, count.start, count.end,
          counted(declared, "target", "targets") + " declared but " +
              counted(counter, "value", "values") + " given");
    return;
  }
  if (counter > declared) {
    warn(s, count.start, count.end,
         counted(counter, "value", "values") + " given for " +
             counted(declared, "target", "targets") + ": only the first " +
             number_text(declared) + (declared == 1 ? " is" : " are") + " sent");
  }
  if (declared > kMaxMultiTargets) {
    warn(s, count.start, count.end,
         counted(declared, "target", "targets") + " declared: only the first " +
             number_text(kMaxMultiTargets) + " are sent");
  }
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
    set_text(rec.label, span_of(s, start, s.pos));
  } else if (start >= 1) {
    set_text(rec.label, std::string_view(s.line).substr(static_cast<std::size_t>(start - 1)));
  } else {
    set_text(rec.label, kInvalidLabel);
  }
  rec.label_column = start < 1 ? 0 : start;
  ScriptEngineState& e = s.engine;
  if (e.label_count < kMaxLabels) {
    ++e.label_count;
    LabelEntry& entry = e.label_table[static_cast<std::size_t>(e.label_count)];
    entry.name = rec.label;
    entry.line = e.compiled_count;
    entry.source_line = rec.source_line;
  }
  if (s.pos != -1) {
    s.mark = LineMark::None;
    if (rec.label.empty()) {
      warn(s, start, start + 1, "the label has no name: no jump can name it");
    } else if (rec.label.front() == ' ') {
      warn(s, start, s.pos,
           "the label's name " + quoted(rec.label) +
               " starts with a space: a jump finds it only when written with that space");
    }
  } else {
    s.mark = LineMark::Error;
  }
}

void scan_end(LineScan& s) { s.mark = LineMark::None; }

void scan_branch(LineScan& s) {
  s.pos = skipalpha(s, s.pos);
  set_text(s.record.label, text_to_semicolon(s, &s.record.label_column));
  standard_end_check(s);
}

void scan_nothing(LineScan& s) { standard_end_check(s); }

void scan_pairs_statement(LineScan& s) {
  scan_pairs(s);
  standard_end_check(s);
}

void scan_async(LineScan& s) {
  Number count;
  read_first_channel_and_count(s, count);
  const int counter = scan_values(s);
  if (s.has_semicolon() && s.pos != -1) {
    note_value_count(s, counter, count);
    if (counter < s.record.item_count) {
      s.mark = LineMark::Insufficient;
      s.pos = -1;
    } else {
      s.mark = LineMark::None;
    }
  } else {
    standard_end_check(s);
  }
}

// What the number of D, N, K and P stands for, in a fault's reason.
constexpr const char* number_meaning(char letter) {
  switch (letter) {
    case 'D':
      return "the delay in milliseconds";
    case 'N':
      return "the loop limit";
    case 'K':
      return "the device number";
    default:
      return "the internal script number";
  }
}

// The statement [Letter] with its one number, which is taken as at most [Limit].
template <char Letter, int Limit>
void scan_one_number(LineScan& s) {
  Number n;
  if (read_number(s, n, number_meaning(Letter))) {
    const int32_t value = clamp_noted(s, n, Limit);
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

// An action word a statement does not have, or none where one must be.
void action_fault(LineScan& s, int16_t start, int16_t end, const char* statement,
                  const char* actions) {
  if (start >= 1 && end > start) {
    fault(s, start, end,
          quoted(span_of(s, start, end)) + " is not an action of " + statement + ": use " +
              actions);
  } else {
    fault(s, semicolon_or_end(s, 1), semicolon_or_end(s, 1) + 1,
          std::string(statement) + " needs an action: " + actions);
  }
}

void scan_busy(LineScan& s) {
  CompiledLine& rec = s.record;
  int32_t value = 0;
  if (read_number_32767(s, value, "the internal script number"))
    rec.number = static_cast<int16_t>(value);
  const int16_t start = skipspaces(s, s.pos);
  s.pos = skipalpha(s, start);
  LineItem& item = item_at(s, 1);
  if (s.pos >= 1) assign_upper(item.action, span_of(s, start, s.pos));
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    const std::string_view label = text_to_semicolon(s, &rec.label_column);
    if (s.pos >= 1) set_text(item.label, label);
  } else if (is_one(item.action, 'D') || is_one(item.action, 'P')) {
    const int16_t after_word = s.pos;
    s.pos = skipnosemicol(s, after_word);
    if (s.pos >= 1) {
      const std::string_view written = span_of(s, after_word, s.pos);
      const int32_t number = leading_number(written);
      item.value = compiler_intonly(number);
      if (number > 32767) {
        warn(s, after_word, s.pos,
             quoted(trim_spaces(written)) + " is above 32767 and is taken as 32767");
      } else if (!is_plain_number(written)) {
        warn(s, after_word, s.pos,
             "no plain number after " + item.action + ": " + quoted(trim_spaces(written)) +
                 " is taken as " + number_text(item.value));
      }
    }
  } else if (is_one(item.action, 'H')) {
    s.pos = skipnosemicol(s, s.pos);
  } else {
    if (start >= 1) action_fault(s, start, s.pos >= 1 ? s.pos : start, "B", "G, J, D, P or H");
    s.pos = -1;
  }
  standard_end_check(s);
}

void scan_if(LineScan& s) {
  CompiledLine& rec = s.record;
  s.pos = skipalpha(s, s.pos);
  Word word;
  Word condition;
  if (read_word(s, word)) {
    assign_upper(rec.letter, word.text);
    condition = word;
  } else {
    fault(s, 1, line_end(s), "I needs a condition: I S channel word value action");
    s.pos = -1;
  }
  const char first = rec.letter.empty() ? '\0' : rec.letter[0];
  if (first == 'X' || first == 'Y' || first == 'Z') {
    fault(s, condition.start, condition.end,
          "I " + rec.letter + " (a camera condition) is not available: write I S");
    s.pos = -1;
  }
  int32_t value = 0;
  if (read_number_32767(s, value, "the sensor channel")) rec.number = static_cast<int16_t>(value);
  Word compare;
  if (read_word(s, compare)) set_text(rec.compare_word, compare.text);
  if (read_number_32767(s, value, "the value to compare with")) rec.compare_value = value;
  LineItem& item = item_at(s, 1);
  Word action;
  if (read_word(s, action)) {
    assign_upper(item.action, action.text);
  } else {
    item.action = "U";
  }
  s.pos = skipalpha(s, s.pos);
  int16_t label_column = 0;
  set_text(item.label, text_to_semicolon(s, &label_column));
  rec.label_column = label_column;
  if (s.has_semicolon() && s.pos != -1) {
    check_condition_word(s, compare, false);
    if (has_condition_word(rec.compare_word)) {
      s.mark = LineMark::None;
    } else {
      s.mark = LineMark::InvalidCondition;
      s.pos = -1;
    }
  } else {
    standard_end_check(s);
  }
  if (first != 'S' && condition.start >= 1) {
    warn(s, condition.start, condition.end,
         "I " + quoted(condition.text) + " does not test a sensor: write I S");
  }
  if (is_one(item.action, 'G') || is_one(item.action, 'J') || is_one(item.action, 'H')) return;
  if (is_one(item.action, 'P') && is_plain_number(item.label)) {
    const int32_t number = digit_run_value(trim_spaces(item.label));
    if (number > 32767) {
      warn(s, label_column, label_column + static_cast<int>(item.label.size()),
           quoted(trim_spaces(item.label)) + " is above 32767 and is taken as 32767");
    }
    item.value = compiler_intonly(number);
    return;
  }
  // An unknown action, or a P whose script number is missing or not a number.
  if (is_one(item.action, 'P')) {
    fault(s, label_column >= 1 ? label_column : action.end, semicolon_or_end(s, action.end),
          "P needs the internal script number after it, and nothing else");
  } else {
    action_fault(s, static_cast<int16_t>(action.start), static_cast<int16_t>(action.end), "I",
                 "G, J, P or H");
  }
  action_error(s);
}

void scan_sensor(LineScan& s) {
  CompiledLine& rec = s.record;
  rec.compare_word = "GE";
  int32_t value = 0;
  if (read_number_32767(s, value, "the sensor channel")) rec.number = static_cast<int16_t>(value);
  Word word;
  if (read_word(s, word)) set_text(rec.compare_word, word.text);
  if (read_number_32767(s, value, "the value to compare with")) rec.compare_value = value;
  const int16_t after_value = s.pos;
  s.pos = skipspaces(s, s.pos);
  if (s.pos == -1) {
    if (after_value >= 1) fault(s, after_value, line_end(s), "S needs an action: M, V or A");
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
        action_fault(s, s.pos, static_cast<int16_t>(s.pos + 1), "S", "M, V or A");
        rec.action_kind = 5;
        s.pos = -1;
    }
  }
  const bool condition_ok = has_condition_word(rec.compare_word);
  if (rec.action_kind == 0 || rec.action_kind == 2) {
    scan_pairs(s);
    if (s.has_semicolon() && s.pos != -1) {
      check_condition_word(s, word, false);
      if (condition_ok) {
        s.mark = LineMark::None;
      } else {
        s.mark = LineMark::InvalidCondition;
        s.pos = -1;
      }
    } else {
      standard_end_check(s);
    }
  } else if (rec.action_kind == 1) {
    Number count;
    read_first_channel_and_count(s, count);
    const int counter = scan_values(s);
    if (s.has_semicolon() && s.pos != -1) {
      check_condition_word(s, word, true);
      if (condition_ok) note_value_count(s, counter, count);
      if (!condition_ok) {
        // Kept: such a condition never holds when run.
        s.mark = LineMark::InvalidCondition;
      } else if (counter < rec.item_count) {
        s.mark = LineMark::Insufficient;
        s.pos = -1;
      } else {
        s.mark = LineMark::None;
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
  Word unit;
  if (read_word(s, unit)) assign_upper(rec.time_unit, unit.text);
  const int16_t after_unit = s.pos;
  int16_t start = skipnonum(s, s.pos);
  if (after_unit >= 1 && start < 1) {
    fault(s, after_unit, line_end(s), "O needs a time after its unit, e.g. O H 12:02:14 G name;");
  }
  s.pos = skipnoalpha(s, start);
  if (s.pos >= 1) set_text(rec.label, trim_spaces(span_of(s, start, s.pos)));
  start = s.pos;
  s.pos = skipalpha(s, start);
  LineItem& item = item_at(s, 1);
  if (s.pos >= 1) assign_upper(item.action, span_of(s, start, s.pos));
  const int16_t action_end = s.pos;
  const std::string_view label = text_to_semicolon(s, &rec.label_column);
  if (s.pos >= 1) set_text(item.label, label);
  standard_end_check(s);
  if (!is_one(rec.time_unit, 'H') && !is_one(rec.time_unit, 'M') && !is_one(rec.time_unit, 'S')) {
    if (unit.start >= 1) {
      fault(s, unit.start, unit.end,
            quoted(unit.text) + " is not a unit of O: write H, M or S (one letter)");
    } else {
      fault(s, 1, line_end(s), "O needs a unit: H, M or S");
    }
    item.action = "U";
  }
  if (!is_one(item.action, 'G') && !is_one(item.action, 'J')) {
    action_fault(s, start, action_end >= 1 ? action_end : start, "O", "G or J");
    action_error(s);
  }
}

// Descriptions.

ListingWriter describe_label(const CompiledLine& r, ListingWriter out) {
  out.put("Label ["sv);
  out.put(r.label);
  out.put(']');
  return out;
}
ListingWriter describe_end(const CompiledLine&, ListingWriter out) {
  out.put("End Script"sv);
  return out;
}
ListingWriter describe_goto(const CompiledLine& r, ListingWriter out) {
  out.put("Goto ["sv);
  out.put(r.label);
  out.put(']');
  return out;
}
ListingWriter describe_gosub(const CompiledLine& r, ListingWriter out) {
  out.put("GoSub ["sv);
  out.put(r.label);
  out.put(']');
  return out;
}
ListingWriter describe_return(const CompiledLine&, ListingWriter out) {
  out.put("Return from GoSub"sv);
  return out;
}
// A description that is a number between two fixed texts.
ListingWriter put_numbered(ListingWriter out, std::string_view before, int64_t number,
                           std::string_view after = {}) {
  out.put(before);
  out.put_number(number);
  out.put(after);
  return out;
}
ListingWriter describe_limit(const CompiledLine& r, ListingWriter out) {
  return put_numbered(out, "Max Goto Loop Count = "sv, r.number);
}
ListingWriter describe_reset(const CompiledLine&, ListingWriter out) {
  out.put("Reset Goto Loop Counter "sv);
  return out;
}
ListingWriter describe_move(const CompiledLine& r, ListingWriter out) {
  return put_numbered(out, "Move "sv, r.item_count, " Servos/Motors"sv);
}
ListingWriter describe_speed(const CompiledLine& r, ListingWriter out) {
  return put_numbered(out, "Set Speed for "sv, r.item_count, " Servos"sv);
}
ListingWriter describe_async(const CompiledLine& r, ListingWriter out) {
  return put_numbered(out, "Async Move "sv, r.item_count, " Servos"sv);
}
ListingWriter describe_delay(const CompiledLine& r, ListingWriter out) {
  return put_numbered(out, "Delay "sv, r.number, " Millisec"sv);
}
ListingWriter describe_device(const CompiledLine& r, ListingWriter out) {
  return put_numbered(out, "Set Maestro ID = "sv, r.number);
}
ListingWriter describe_restart(const CompiledLine& r, ListingWriter out) {
  return put_numbered(out, "Run Internal Script# "sv, r.number);
}
ListingWriter describe_halt(const CompiledLine&, ListingWriter out) {
  out.put("Halt Internal Scripts"sv);
  return out;
}

ListingWriter describe_busy(const CompiledLine& r, ListingWriter out) {
  const LineItem& item = r.items[1];
  out.put("If Script#"sv);
  out.put_number(r.number);
  out.put(" Busy"sv);
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    out.put(is_one(item.action, 'G') ? " Goto ["sv : " GoSub ["sv);
    out.put(item.label);
    out.put(']');
  } else if (is_one(item.action, 'D')) {
    out.put(" Delay "sv);
    out.put_number(item.value);
    out.put(" Millisec"sv);
  } else if (is_one(item.action, 'P')) {
    out.put(" Run Script#"sv);
    out.put_number(item.value);
  } else if (is_one(item.action, 'H')) {
    out.put(" Stop All Internal Scripts "sv);
  } else {
    out.put(" Unrecognised Function "sv);
  }
  return out;
}

ListingWriter describe_if(const CompiledLine& r, ListingWriter out) {
  const LineItem& item = r.items[1];
  if (is_one(r.letter, 'S')) {
    out.put("IF Sensor("sv);
    out.put_number(r.number);
    out.put(") Condition "sv);
  } else if (is_one(r.letter, 'X')) {
    out.put("IF Camera - X value Condition "sv);
  } else if (is_one(r.letter, 'Y')) {
    out.put("IF Camera - Y value Condition "sv);
  } else if (is_one(r.letter, 'Z')) {
    out.put("IF Camera - XY value Conditions "sv);
  } else {
    out.put("Undefined Sensor Condition "sv);
  }
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    out.put(is_one(item.action, 'G') ? "Goto "sv : "GoSub "sv);
    out.put(item.label);
  } else if (is_one(item.action, 'P')) {
    out.put("Run Internal Script#"sv);
    if (is_plain_number(item.label)) {
      out.put_number(item.value);
    } else {
      out.put(item.label);  // shows the faulty script number as written
    }
  } else if (is_one(item.action, 'H')) {
    out.put("Stop All Internal Scripts "sv);
  } else {
    out.put("Unrecognised Command "sv);
  }
  return out;
}

ListingWriter describe_sensor(const CompiledLine& r, ListingWriter out) {
  if (r.action_kind != 0 && r.action_kind != 1 && r.action_kind != 2) {
    out.put("Sensor Invalid Statement"sv);
    return out;
  }
  out.put("Sensor("sv);
  out.put_number(r.number);
  if (r.action_kind == 0) {
    return put_numbered(out, ") Condition Move "sv, r.item_count, " Servos/Motors"sv);
  }
  if (r.action_kind == 2) {
    return put_numbered(out, ") Condition Set Speed for "sv, r.item_count, " Servos"sv);
  }
  return put_numbered(out, ") Condition Async Move "sv, r.item_count, " Servos"sv);
}

ListingWriter describe_clock(const CompiledLine& r, ListingWriter out) {
  const LineItem& item = r.items[1];
  out.put("Check Time("sv);
  if (is_one(r.time_unit, 'H')) {
    out.put(" hours:min:sec"sv);
  } else if (is_one(r.time_unit, 'M')) {
    out.put(" min:sec"sv);
  } else if (is_one(r.time_unit, 'S')) {
    out.put(" sec"sv);
  }
  out.put(") = "sv);
  out.put(r.label);
  if (is_one(item.action, 'G') || is_one(item.action, 'J')) {
    out.put(is_one(item.action, 'G') ? " Goto "sv : " GoSub "sv);
    out.put(item.label);
  } else {
    out.put(" Unrecognised Command "sv);
  }
  return out;
}

constexpr std::array<StatementRule, 18> kStatementRules{{
    {':', 'L', scan_label, describe_label, ":name;", "Label line: marks a jump target; does nothing when run."},
    {'E', 'E', scan_end, describe_end, "E", "End of script: execution stops. It must be the last statement the compiler keeps."},
    {'G', 'G', scan_branch, describe_goto, "G name;", "Goto the label, subject to the loop limit (N)."},
    {'J', 'J', scan_branch, describe_gosub, "J name;", "GoSub: remember the next line and jump to the label; R returns."},
    {'R', 'R', scan_optional_number, describe_return, "R;", "Return to the line after the most recent pending J; with none pending, go on."},
    {'N', 'N', scan_one_number<'N', 32767>, describe_limit, "N n;", "Set the loop limit of G to n (0 to 32767); each compile starts with 10."},
    {'F', 'F', scan_nothing, describe_reset, "F;", "Reset the loop count: the next G starts a fresh count."},
    {'M', 'M', scan_pairs_statement, describe_move, "M c v [c v ...];", "For each pair, set the target of channel c to v (microseconds), in order."},
    {'V', 'V', scan_pairs_statement, describe_speed, "V c v [c v ...];", "For each pair, set the speed of channel c to v, in order."},
    {'A', 'A', scan_async, describe_async, "A c k v [v ...];", "Set k targets (at most 24) with one command, on channels c, c+1, and so on."},
    {'D', 'D', scan_one_number<'D', 32767>, describe_delay, "D ms;", "Wait ms milliseconds (0 to 32767); nothing else happens meanwhile."},
    {'K', 'K', scan_one_number<'K', 127>, describe_device, "K n;", "Make Maestro device n (0 to 127) the current device."},
    {'P', 'P', scan_one_number<'P', 255>, describe_restart, "P n;", "Restart the current device's internal script at its subroutine n (0 to 255)."},
    {'H', 'H', scan_optional_number, describe_halt, "H;", "Stop the internal scripts of the current device."},
    {'B', 'B', scan_busy, describe_busy, "B n action;", "If the current device's internal script is running, do the action: G name, J name, D ms, P n or H."},
    {'O', 'O', scan_clock, describe_clock, "O unit time action name;", "If the clock matches the time (unit H, M or S), Goto (G) or GoSub (J) the label."},
    {'S', 'S', scan_sensor, describe_sensor, "S c word v action ...;", "Read sensor channel c; if it compares with v as the word (GE, LT, EQ) says, do M pairs, V pairs or A c k values."},
    {'I', 'I', scan_if, describe_if, "I S c word v action [arg];", "Read sensor channel c; if the condition holds, G name, J name, P n or H."},
}};

}  // namespace

std::span<const StatementRule> statement_rules() { return kStatementRules; }

namespace statement_detail {
constinit const std::array<const StatementRule*, 256> kRuleOfCode = [] {
  std::array<const StatementRule*, 256> table{};
  for (const StatementRule& rule : kStatementRules) {
    table[static_cast<unsigned char>(rule.letter)] = &rule;
  }
  return table;
}();
}  // namespace statement_detail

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
  if (const StatementRule* rule = find_statement_rule(letter)) {
    ListingCursor cursor(out);
    cursor.room_for(description_room(record));
    cursor.take(rule->describe(record, cursor.writer()));
    cursor.finish();
  }
  return out;
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out = "'";
  if (text.size() > kShown) {
    out.append(text.substr(0, kShown));
    out += "..."sv;
  } else {
    out.append(text);
  }
  out += '\'';
  return out;
}

void append_number(std::string& out, int64_t value) {
  if (value >= 0 && value < 10) {  // the most frequent, as item counts and small arguments
    out.push_back(static_cast<char>('0' + value));
    return;
  }
  std::array<char, 20> digits;  // the longest is INT64_MIN: a sign and 19 digits
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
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
