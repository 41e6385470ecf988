#include "script/ScriptCompiler.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kLineEnd = "\r\n";

void reset_item(LineItem& item) {
  item.channel = 0;
  item.value = 0;
  item.action.clear();
  item.label.clear();
}

// Starts [record] from empty, as a record never written reads. The strings and the items the
// record holds keep their storage for the line compiled into the record next. Items past
// `items_used` were never written since the last reset, so only those up to it are reset.
void reset_record(CompiledLine& record) {
  record.letter.clear();
  record.number = 0;
  record.compare_word.clear();
  record.compare_value = 0;
  record.if_form = false;
  record.action_kind = 0;
  record.first_channel = 0;
  // The items hold at least the entries up to `items_used`: no bounds to check on the way.
  if (record.items_used > 0) {
    const auto first = record.items.begin() + 1;
    std::for_each(first, first + record.items_used, reset_item);
  }
  record.items_used = 0;
  record.item_count = 0;
  record.label.clear();
  record.time_unit.clear();
  record.source_line = 0;
  record.label_column = 0;
}

void add_diagnostic(ScriptEngineState& engine, int line, const std::string& text,
                    DiagnosticSeverity severity, int column, int end_column, std::string reason,
                    int related_line = 0, int related_column = 0) {
  ScriptDiagnostic& d = engine.diagnostics.emplace_back();
  d.line = line;
  d.column = std::max(column, 1);
  d.end_column = std::max(end_column, d.column + 1);
  d.severity = severity;
  d.reason = std::move(reason);
  d.text = text;
  d.related_line = related_line;
  d.related_column = related_column;
}

int statement_column(const std::string& line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string::npos ? 1 : static_cast<int>(first) + 1;
}

// Why a line that opens no statement is listed as an invalid command. A line that starts with a
// semicolon is a comment and says nothing; a line indented by a tab or starting with a letter
// that is no statement is an error; any other character a warning (the line may be meant as a
// comment, which the language writes with ';').
void note_invalid_command(ScriptEngineState& engine, int line_number, const std::string& line,
                          int pos) {
  const char c = line[static_cast<std::size_t>(pos - 1)];
  const int column = pos;
  if (c == ';') return;
  const auto code = static_cast<unsigned char>(c);
  if (code < 32) {
    // A tab (or another control character) before what would be a statement: an error, as the
    // statement is lost; before a comment or nothing else, no more than a warning.
    std::size_t first = static_cast<std::size_t>(pos - 1);
    while (first < line.size() && (line[first] == ' ' || static_cast<unsigned char>(line[first]) < 32))
      ++first;
    if (first < line.size() && line[first] == ';') return;
    const std::string what = c == '\t' ? "a tab" : "a control character";
    if (first < line.size() && find_statement_rule(upper_ascii(line[first])) != nullptr) {
      add_diagnostic(engine, line_number, line, DiagnosticSeverity::Error, column,
                     static_cast<int>(first) + 1,
                     what + " before the statement: only spaces may come before its letter, so "
                            "the line is not compiled");
    } else {
      add_diagnostic(engine, line_number, line, DiagnosticSeverity::Warning, column, column + 1,
                     "the line starts with " + what +
                         " and is not a statement; it is ignored (comment lines start with ';')");
    }
    return;
  }
  const char letter = upper_ascii(c);
  const std::string shown = quoted(std::string_view(&c, 1));
  if (letter == 'C' || letter == 'T' || letter == 'W' || letter == 'X' || letter == 'Y' ||
      letter == 'Z') {
    add_diagnostic(engine, line_number, line, DiagnosticSeverity::Error, column, column + 1,
                   shown + " is a reserved letter, not a statement: the line is not compiled");
  } else if (code >= 65) {
    add_diagnostic(engine, line_number, line, DiagnosticSeverity::Error, column, column + 1,
                   shown + " is not a statement letter: the line is not compiled");
  } else {
    add_diagnostic(engine, line_number, line, DiagnosticSeverity::Warning, column, column + 1,
                   "the line is not a statement and is ignored: comment lines start with ';'");
  }
}

constexpr std::string_view kInvalidCommand = "*Invalid Command* <";

void put_invalid_command(ListingCursor& listing, const std::string& line) {
  listing.room_for(kInvalidCommand.size() + line.size() + 2 + kLineEnd.size());
  listing.put(kInvalidCommand);
  listing.put(line);
  listing.put("> "sv);
  listing.put(kLineEnd);
}

// A compiled line's listing line: its error mark [mark], if any, then "<number>. <line> ", the
// statement's description and the line end, in the room asked for once.
void put_numbered_line(ScriptEngineState& engine, ListingCursor& listing, const std::string& line,
                       std::string_view mark, const StatementRule& rule,
                       const CompiledLine& record) {
  listing.room_for(mark.size() + ListingCursor::kNumberRoom + 4 + line.size() +
                   description_room(line.size()) + kLineEnd.size());
  listing.put(mark);
  listing.put_number(engine.compiled_count);
  listing.put(". <"sv);
  listing.put(line);
  listing.put("> "sv);
  listing.take(rule.describe(record, listing.writer()));
  listing.put(kLineEnd);
}

// A line too long for 16-bit positions cannot be scanned: it is listed as an error line
// under the number it would have had and takes no part in the program.
void compile_long_line(ScriptEngineState& engine, ListingCursor& listing, const std::string& line,
                       int line_number, std::optional<LineMark>& mark) {
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return;
  if (find_statement_rule(upper_ascii(line[first])) == nullptr) {
    put_invalid_command(listing, line);
    note_invalid_command(engine, line_number, line, static_cast<int>(first) + 1);
    return;
  }
  add_diagnostic(engine, line_number, line, DiagnosticSeverity::Error, 1,
                 static_cast<int>(line.size()) + 1,
                 "the line has " + std::to_string(line.size()) + " characters, more than " +
                     std::to_string(kMaxLineLength) + ": it is not compiled");
  mark = LineMark::Error;
  constexpr std::string_view kTooLong = "> Line Too Long";
  const std::string_view error = mark_text(LineMark::Error);
  listing.room_for(error.size() + ListingCursor::kNumberRoom + 3 + line.size() +
                   kTooLong.size() + kLineEnd.size());
  listing.put(error);
  listing.put_number(engine.compiled_count + 1);
  listing.put(". <"sv);
  listing.put(line);
  listing.put(kTooLong);
  listing.put(kLineEnd);
}

void report_missing_label(ScriptEngineState& engine, std::string_view name) {
  engine.compiled_count = 0;
  engine.listing += "Missing Label ["sv;
  engine.listing += name;
  engine.listing += ']';
  engine.listing += kLineEnd;
}

// Kept lines whose jump label the resolution pass looks up.
bool has_jump_label(const CompiledLine& record) {
  if (is_one(record.letter, 'G') || is_one(record.letter, 'J')) return true;
  const LineItem& item = record.items[1];
  const bool branches = is_one(item.action, 'G') || is_one(item.action, 'J');
  return branches && (record.if_form || is_one(record.letter, 'B') || is_one(record.letter, 'O'));
}

// Whether a line of [rule]'s statement can carry a jump label at all.
bool may_jump(const StatementRule& rule) {
  // One bit a statement letter, from ':' (0x3A) to 'Z' (0x5A).
  constexpr auto bit = [](char letter) { return uint64_t{1} << (letter - ':'); };
  constexpr uint64_t kJumping = bit('G') | bit('J') | bit('B') | bit('O') | bit('I');
  return (kJumping >> (rule.letter - ':') & 1) != 0;
}

// What one compile pass collects besides the program, and what it keeps from line to line.
struct CompilePass {
  std::vector<int16_t> branching;  // kept lines with a jump label, in increasing order
  int highest_record = 0;          // highest record opened, kept or dropped
  // The mark of the last compiled line, for `line_error` when the pass ends; none while no
  // line was compiled, and `line_error` then stays as it was.
  std::optional<LineMark> mark;
  // A line's problems, emptied again once the line's diagnostics are noted.
  LineProblem fault;
  std::vector<LineProblem> warnings;
};

// The diagnostics of a compiled line: why it was dropped, or what it compiles differently.
void note_line(ScriptEngineState& engine, int line_number, const std::string& line,
               const StatementRule& rule, int16_t pos, LineScan& scan) {
  if (scan.pos != -1) {
    for (LineProblem& w : scan.warnings) {
      add_diagnostic(engine, line_number, line, DiagnosticSeverity::Warning, w.column,
                     w.end_column, std::move(w.reason));
    }
    return;
  }
  const int end = static_cast<int>(line.size()) + 1;
  if (!scan.has_semicolon()) {
    add_diagnostic(engine, line_number, line, DiagnosticSeverity::Error, end, end + 1,
                   "missing ';' at the end of the statement");
  } else if (!scan.fault.reason.empty()) {
    add_diagnostic(engine, line_number, line, DiagnosticSeverity::Error, scan.fault.column,
                   scan.fault.end_column, std::move(scan.fault.reason));
  } else {
    add_diagnostic(engine, line_number, line, DiagnosticSeverity::Error, pos, end,
                   std::string("the statement does not match its form: ") + rule.form);
  }
}

// Compiles one line into the program and the listing, noting in [pass] a kept line with a jump
// label to resolve.
void compile_source_line(ScriptEngineState& engine, ListingCursor& listing, const std::string& line,
                         int line_number, CompilePass& pass) {
  if (line.size() > static_cast<std::size_t>(kMaxLineLength)) {
    compile_long_line(engine, listing, line, line_number, pass.mark);
    return;
  }
  const int16_t pos = engine.scan_position = scan_detail::scan(line, 1, scan_detail::is_space);
  if (pos == -1) return;  // empty or only spaces
  const char letter = upper_ascii(line[static_cast<std::size_t>(pos - 1)]);
  const StatementRule* rule = find_statement_rule(letter);
  if (rule == nullptr) {
    put_invalid_command(listing, line);
    note_invalid_command(engine, line_number, line, pos);
    return;
  }
  ++engine.compiled_count;
  pass.highest_record = std::max<int>(pass.highest_record, engine.compiled_count);
  CompiledLine& record = engine.compiled_lines[static_cast<std::size_t>(engine.compiled_count)];
  reset_record(record);
  record.letter.push_back(rule->record_letter);
  record.if_form = (letter == 'I');
  record.source_line = static_cast<int16_t>(line_number);

  LineScan scan(engine, line, record, pos, pass.fault, pass.warnings);
  rule->scan(scan);
  engine.scan_position = scan.scan_position;
  pass.mark = scan.mark;

  put_numbered_line(engine, listing, line,
                    mark_text(scan.mark), *rule, record);
  if (scan.pos == -1 || !scan.warnings.empty()) {
    note_line(engine, line_number, line, *rule, pos, scan);
    pass.fault = LineProblem{};
    pass.warnings.clear();
  }
  if (scan.pos == -1) {
    --engine.compiled_count;
    return;
  }
  if (may_jump(*rule) && has_jump_label(record)) pass.branching.push_back(engine.compiled_count);
}

// The label table hashed by upper-cased name, first entry winning, so that resolving a large
// program does not search the table once per branch. Open addressing over entry numbers.
class LabelIndex {
 public:
  // A later entry of a name an earlier one already has.
  struct Doubled {
    int16_t entry;
    int16_t first;
  };

  explicit LabelIndex(const ScriptEngineState& engine) : engine_(engine) {
    const int count = std::min<int>(engine.label_count, kMaxLabels);
    std::size_t size = 8;
    while (size < static_cast<std::size_t>(count) * 2) size *= 2;
    slots_.assign(size, 0);
    for (int i = 1; i <= count; ++i) {
      const std::string& name = entry(i).name;
      std::size_t at = hash(name) & (size - 1);
      while (slots_[at] != 0 && !same_name(entry(slots_[at]).name, name)) {
        at = (at + 1) & (size - 1);
      }
      if (slots_[at] == 0) {
        slots_[at] = static_cast<int16_t>(i);
      } else if (!name.empty()) {
        doubled_.push_back({static_cast<int16_t>(i), slots_[at]});
      }
    }
  }

  // The entries that repeat an earlier entry's name, in table order.
  const std::vector<Doubled>& doubled() const { return doubled_; }

  // Same answer as compiler_find_labl.
  int16_t find(std::string_view name) const {
    const int i = first_entry(name);
    return i == 0 ? kMissingLabel : entry(i).line;
  }

  // The entry number of the first label named [name], 0 when there is none.
  int first_entry(std::string_view name) const {
    if (name.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      if (same_name(entry(slots_[at]).name, name)) return slots_[at];
    }
    return 0;
  }

 private:
  const LabelEntry& entry(int i) const { return engine_.label_table[static_cast<std::size_t>(i)]; }
  // Names equal but for the case of their letters hash alike: a letter's case is its 0x20 bit,
  // cleared for every character (other characters that then meet only share a slot chain).
  static std::size_t hash(std::string_view text) {
    std::size_t value = 1469598103934665603ull;
    for (char c : text) {
      value ^= static_cast<unsigned char>(c) & 0xDFu;
      value *= 1099511628211ull;
    }
    return value;
  }
  // Names as a jump writes them are most often exactly the label's: that is checked first.
  static bool same_name(std::string_view a, std::string_view b) {
    return a == b || equals_ignore_case(a, b);
  }

  const ScriptEngineState& engine_;
  std::vector<int16_t> slots_;
  std::vector<Doubled> doubled_;
};

// The diagnostic of a jump in [record] to the missing label [name]: on the jump's line, with a
// label whose name differs only in spaces as the related line.
void note_missing_label(ScriptEngineState& engine, const CompiledLine& record,
                        std::string_view name) {
  const int line = record.source_line;
  const std::string& text = std::as_const(engine.source_lines)[static_cast<std::size_t>(line)];
  const int column = record.label_column >= 1 ? record.label_column : statement_column(text);
  const int end = column + std::max<int>(static_cast<int>(name.size()), 1);
  if (name.empty()) {
    const bool plain_jump = is_one(record.letter, 'G') || is_one(record.letter, 'J');
    add_diagnostic(engine, line, text, DiagnosticSeverity::Error, column, end,
                   plain_jump ? "the label name is empty: letters written right after G or J "
                                "belong to the statement word (write G name;)"
                              : "the label name is empty");
    return;
  }
  const auto trimmed = [](std::string_view t) {
    const auto first = t.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::string_view();
    return t.substr(first, t.find_last_not_of(' ') - first + 1);
  };
  for (int i = 1; i <= engine.label_count; ++i) {
    const LabelEntry& entry = engine.label_table[static_cast<std::size_t>(i)];
    if (!equals_ignore_case(trimmed(entry.name), trimmed(name))) continue;
    add_diagnostic(engine, line, text, DiagnosticSeverity::Error, column, end,
                   "no label " + quoted(name) + ": the label on line " +
                       std::to_string(entry.source_line) + " is named " + quoted(entry.name) +
                       " (spaces are part of a name)",
                   entry.source_line, 1);
    return;
  }
  add_diagnostic(engine, line, text, DiagnosticSeverity::Error, column, end,
                 "no label " + quoted(name) + " in the script: add :" + std::string(name) +
                     "; or correct the name");
}

// Resolves the kept lines [branching] (increasing indexes, all with a jump label), listing
// every missing label; a missing one empties the program.
void resolve_labels(ScriptEngineState& engine, const std::vector<int16_t>& branching,
                    const LabelIndex& labels) {
  for (const int16_t i : branching) {
    CompiledLine& record = engine.compiled_lines[static_cast<std::size_t>(i)];
    if (is_one(record.letter, 'G') || is_one(record.letter, 'J')) {
      record.number = labels.find(record.label);
      if (record.number > kMaxCompiledLines) {
        report_missing_label(engine, record.label);
        note_missing_label(engine, record, record.label);
      }
      continue;
    }
    LineItem& item = record.items[1];
    item.value = labels.find(item.label);
    if (item.value > kMaxCompiledLines) {
      report_missing_label(engine, item.label);
      note_missing_label(engine, record, item.label);
    }
  }
}

// A second label line of a name already defined: jumps go to the first.
void note_doubled_labels(ScriptEngineState& engine, const LabelIndex& labels) {
  for (const LabelIndex::Doubled& doubled : labels.doubled()) {
    const LabelEntry& entry = engine.label_table[static_cast<std::size_t>(doubled.entry)];
    const LabelEntry& winner = engine.label_table[static_cast<std::size_t>(doubled.first)];
    const std::string& text =
        std::as_const(engine.source_lines)[static_cast<std::size_t>(entry.source_line)];
    const int column = statement_column(text);
    add_diagnostic(engine, entry.source_line, text, DiagnosticSeverity::Warning, column,
                   column + 1 + static_cast<int>(entry.name.size()),
                   "label " + quoted(entry.name) + " is defined again: jumps go to the first, on line " +
                       std::to_string(winner.source_line),
                   winner.source_line, 1);
  }
}

// What makes the whole compile fail besides a missing label: too few statements, or a last one
// that is not E. [kept] is the number of kept statements before labels were resolved.
void note_program_shape(ScriptEngineState& engine, int kept) {
  const auto& program = std::as_const(engine.compiled_lines);
  const auto record = [&](int i) -> const CompiledLine& {
    return program[static_cast<std::size_t>(i)];
  };
  const auto text_of = [&](int line) -> const std::string& {
    return std::as_const(engine.source_lines)[static_cast<std::size_t>(line)];
  };
  if (kept == 0) {
    add_diagnostic(engine, 1, text_of(1), DiagnosticSeverity::Error, 1, 2,
                   "no statement is compiled: a script needs at least two, the last of them E");
    return;
  }
  const CompiledLine& last = record(kept);
  if (is_one(last.letter, 'E')) {
    if (kept == 1) {
      const std::string& text = text_of(last.source_line);
      add_diagnostic(engine, last.source_line, text, DiagnosticSeverity::Error,
                     statement_column(text), statement_column(text) + 1,
                     "E alone is not a script: at least one statement must come before it");
    }
    return;
  }
  int last_end = 0;
  for (int i = kept; i >= 1; --i) {
    if (is_one(record(i).letter, 'E')) {
      last_end = i;
      break;
    }
  }
  if (last_end == 0) {
    const std::string& text = text_of(last.source_line);
    add_diagnostic(engine, last.source_line, text, DiagnosticSeverity::Error,
                   statement_column(text), static_cast<int>(text.size()) + 1,
                   "the script does not end with E: the last statement compiled is this one");
    return;
  }
  const CompiledLine& after = record(last_end + 1);
  const std::string& text = text_of(after.source_line);
  add_diagnostic(engine, after.source_line, text, DiagnosticSeverity::Error,
                 statement_column(text), static_cast<int>(text.size()) + 1,
                 "a statement after E: E must be the last statement compiled, so the script does "
                 "not compile (put subroutines before E, with a G over them)",
                 record(last_end).source_line, 1);
}

}  // namespace

void compiler_parse(ScriptEngineState& engine, int16_t current_device) {
  engine.script_device = current_device;
  engine.compiled_count = 0;
  engine.label_count = 0;
  engine.max_goto_loops = 10;
  engine.diagnostics.clear();

  // Lines past the loaded ones read as empty lines, which compile to nothing.
  const auto& source_lines = std::as_const(engine.source_lines);
  const int count = std::clamp<int>(engine.source_line_count, 0, kMaxSourceLines);
  CompilePass pass;
  pass.branching.reserve(static_cast<std::size_t>(count));
  // A line makes at most one record and one label.
  engine.compiled_lines.reserve_through(static_cast<std::size_t>(count));
  engine.label_table.reserve_through(static_cast<std::size_t>(count));
  // A listing line is the source line and some 40 characters around it: room for lines of
  // typical length up front, so that a fresh compile does not move the listing as it grows.
  constexpr std::size_t kListingRoomPerLine = 64;
  engine.listing.reserve(static_cast<std::size_t>(count) * kListingRoomPerLine);
  // The listing is written over the last one, which goes when the cursor finishes.
  ListingCursor listing(engine.listing, 0);
  const int loaded = std::clamp<int>(static_cast<int>(source_lines.size()) - 1, 0, count);
  const std::string* line = loaded > 0 ? &*(source_lines.begin() + 1) : nullptr;
  for (int i = 1; i <= loaded; ++i, ++line) compile_source_line(engine, listing, *line, i, pass);
  if (count > loaded) engine.scan_position = -1;  // as the empty lines past the loaded ones leave it
  listing.finish();
  if (pass.mark) engine.line_error = mark_text(*pass.mark);
  // Records and labels an earlier, longer program left past this one's go, so that they read
  // as never written (the unused index 0 goes with them when there are none).
  const auto used_through = [](int last) {
    return last == 0 ? std::size_t{0} : static_cast<std::size_t>(last) + 1;
  };
  engine.compiled_lines.truncate(used_through(pass.highest_record));
  engine.label_table.truncate(used_through(engine.label_count));
  const int kept = engine.compiled_count;
  const LabelIndex labels(engine);
  note_doubled_labels(engine, labels);
  resolve_labels(engine, pass.branching, labels);
  note_program_shape(engine, kept);
  if (engine.source_lines_dropped && count >= kMaxSourceLines) {
    add_diagnostic(engine, kMaxSourceLines + 1, std::string(), DiagnosticSeverity::Error, 1, 2,
                   "the script has more than " + std::to_string(kMaxSourceLines) +
                       " lines: the lines from here on are not read");
  }
  std::stable_sort(engine.diagnostics.begin(), engine.diagnostics.end(),
                   [](const ScriptDiagnostic& a, const ScriptDiagnostic& b) {
                     return a.line != b.line ? a.line < b.line : a.column < b.column;
                   });
  const auto& program = std::as_const(engine.compiled_lines);
  engine.compile_ok = engine.compiled_count >= 2 &&
                      is_one(program[static_cast<std::size_t>(engine.compiled_count)].letter, 'E');
}

int16_t compiler_find_labl(const ScriptEngineState& engine, const std::string& labstr) {
  if (labstr.empty()) return kMissingLabel;
  const int count = std::min<int>(engine.label_count, kMaxLabels);
  for (int i = 1; i <= count; ++i) {
    const LabelEntry& entry = engine.label_table[static_cast<std::size_t>(i)];
    if (equals_ignore_case(entry.name, labstr)) return entry.line;
  }
  return kMissingLabel;
}

}  // namespace tessivo

namespace tessivo {

std::string_view listing_line_of(const ScriptEngineState& engine, int line) {
  if (line < 1 || line > engine.source_line_count) return {};
  const auto& lines = std::as_const(engine.source_lines);
  const auto blank = [&](int i) {
    return lines[static_cast<std::size_t>(i)].find_first_not_of(' ') == std::string::npos;
  };
  if (blank(line)) return {};
  int before = 0;
  for (int i = 1; i < line; ++i) before += blank(i) ? 0 : 1;
  const std::string_view listing = engine.listing;
  std::size_t from = 0;
  for (int k = 0; k < before; ++k) {
    const std::size_t end = listing.find(kLineEnd, from);
    if (end == std::string_view::npos) return {};
    from = end + kLineEnd.size();
  }
  const std::size_t end = listing.find(kLineEnd, from);
  return listing.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

const CompiledLine* record_of_line(const ScriptEngineState& engine, int line) {
  const auto& program = std::as_const(engine.compiled_lines);
  for (std::size_t i = 1; i < program.size(); ++i) {
    if (program[i].source_line == line) return &program[i];
  }
  return nullptr;
}

const LabelEntry* find_label_entry(const ScriptEngineState& engine, const std::string& name) {
  if (name.empty()) return nullptr;
  const int count = std::min<int>(engine.label_count, kMaxLabels);
  for (int i = 1; i <= count; ++i) {
    const LabelEntry& entry = std::as_const(engine.label_table)[static_cast<std::size_t>(i)];
    if (equals_ignore_case(entry.name, name)) return &entry;
  }
  return nullptr;
}

}  // namespace tessivo
