#include "script/ScriptCompiler.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

void reset_item(LineItem& item) {
  item.channel = 0;
  item.value = 0;
  item.action.clear();
  item.label.clear();
}

// Starts [record] from empty, as a record never written reads. The strings and the items the
// record holds keep their storage for the line compiled into the record next.
void reset_record(CompiledLine& record) {
  record.letter.clear();
  record.number = 0;
  record.compare_word.clear();
  record.compare_value = 0;
  record.if_form = false;
  record.action_kind = 0;
  record.first_channel = 0;
  for (LineItem& item : record.items) reset_item(item);
  record.items_used = 0;
  record.item_count = 0;
  record.label.clear();
  record.time_unit.clear();
}

void append_invalid_command(std::string& listing, const std::string& line) {
  listing += "*Invalid Command* <";
  listing += line;
  listing += "> ";
  listing += kLineEnd;
}

void append_numbered_line(ScriptEngineState& engine, const std::string& line) {
  std::string& listing = engine.listing;
  listing += engine.line_error;
  append_number(listing, engine.compiled_count);
  listing += ". <";
  listing += line;
  listing += "> ";
}

// A line too long for 16-bit positions cannot be scanned: it is listed as an error line
// under the number it would have had and takes no part in the program.
void compile_long_line(ScriptEngineState& engine, const std::string& line) {
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return;
  if (find_statement_rule(upper_ascii(line[first])) == nullptr) {
    append_invalid_command(engine.listing, line);
    return;
  }
  engine.line_error = "*Error* ";
  engine.listing += engine.line_error;
  append_number(engine.listing, engine.compiled_count + 1);
  engine.listing += ". <";
  engine.listing += line;
  engine.listing += "> Line Too Long";
  engine.listing += kLineEnd;
}

void report_missing_label(ScriptEngineState& engine, const std::string& name) {
  engine.compiled_count = 0;
  engine.listing += "Missing Label [";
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

// What one compile pass collects besides the program.
struct CompilePass {
  std::vector<int16_t> branching;  // kept lines with a jump label, in increasing order
  int highest_record = 0;          // highest record opened, kept or dropped
};

// Compiles one line into the program and the listing, noting in [pass] a kept line with a jump
// label to resolve.
void compile_source_line(ScriptEngineState& engine, const std::string& line, CompilePass& pass) {
  if (line.size() > static_cast<std::size_t>(kMaxLineLength)) {
    compile_long_line(engine, line);
    return;
  }
  compiler_skipspaces(engine, line, 1);
  const int16_t pos = engine.scan_position;
  if (pos == -1) return;  // empty or only spaces
  const char letter = upper_ascii(line[static_cast<std::size_t>(pos - 1)]);
  const StatementRule* rule = find_statement_rule(letter);
  if (rule == nullptr) {
    append_invalid_command(engine.listing, line);
    return;
  }
  ++engine.compiled_count;
  pass.highest_record = std::max<int>(pass.highest_record, engine.compiled_count);
  CompiledLine& record = engine.compiled_lines[static_cast<std::size_t>(engine.compiled_count)];
  reset_record(record);
  record.letter.assign(1, rule->record_letter);
  record.if_form = (letter == 'I');

  LineScan scan{engine, line, record};
  scan.pos = pos;
  scan.has_semicolon = std::find(line.begin(), line.end(), ';') != line.end();
  rule->scan(scan);

  append_numbered_line(engine, line);
  rule->describe(record, engine.listing);
  engine.listing += kLineEnd;
  if (scan.pos == -1) {
    --engine.compiled_count;
    return;
  }
  if (has_jump_label(record)) pass.branching.push_back(engine.compiled_count);
}

// The label table hashed by upper-cased name, first entry winning, so that resolving a large
// program does not search the table once per branch. Open addressing over entry numbers.
class LabelIndex {
 public:
  explicit LabelIndex(const ScriptEngineState& engine) : engine_(engine) {
    const int count = std::min<int>(engine.label_count, kMaxLabels);
    std::size_t size = 8;
    while (size < static_cast<std::size_t>(count) * 2) size *= 2;
    slots_.assign(size, 0);
    for (int i = 1; i <= count; ++i) {
      const std::string& name = entry(i).name;
      std::size_t at = hash(name) & (size - 1);
      while (slots_[at] != 0 && !equals_ignore_case(entry(slots_[at]).name, name)) {
        at = (at + 1) & (size - 1);
      }
      if (slots_[at] == 0) slots_[at] = static_cast<int16_t>(i);
    }
  }

  // Same answer as compiler_find_labl.
  int16_t find(const std::string& name) const {
    if (name.empty()) return kMissingLabel;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      if (equals_ignore_case(entry(slots_[at]).name, name)) return entry(slots_[at]).line;
    }
    return kMissingLabel;
  }

 private:
  const LabelEntry& entry(int i) const { return engine_.label_table[static_cast<std::size_t>(i)]; }
  static std::size_t hash(std::string_view text) {
    std::size_t value = 1469598103934665603ull;
    for (char c : text) {
      value ^= static_cast<unsigned char>(upper_ascii(c));
      value *= 1099511628211ull;
    }
    return value;
  }

  const ScriptEngineState& engine_;
  std::vector<int16_t> slots_;
};

// Resolves the kept lines [branching] (increasing indexes, all with a jump label), listing
// every missing label; a missing one empties the program.
void resolve_labels(ScriptEngineState& engine, const std::vector<int16_t>& branching) {
  const LabelIndex labels(engine);
  for (const int16_t i : branching) {
    CompiledLine& record = engine.compiled_lines[static_cast<std::size_t>(i)];
    if (is_one(record.letter, 'G') || is_one(record.letter, 'J')) {
      record.number = labels.find(record.label);
      if (record.number > kMaxCompiledLines) report_missing_label(engine, record.label);
      continue;
    }
    LineItem& item = record.items[1];
    item.value = labels.find(item.label);
    if (item.value > kMaxCompiledLines) report_missing_label(engine, item.label);
  }
}

}  // namespace

void compiler_parse(ScriptEngineState& engine, int16_t current_device) {
  engine.script_device = current_device;
  engine.compiled_count = 0;
  engine.listing.clear();
  engine.label_count = 0;
  engine.max_goto_loops = 10;

  // Lines past the loaded ones read as empty lines, which compile to nothing.
  const auto& source_lines = std::as_const(engine.source_lines);
  const int count = std::clamp<int>(engine.source_line_count, 0, kMaxSourceLines);
  CompilePass pass;
  pass.branching.reserve(static_cast<std::size_t>(count));
  // A line makes at most one record and one label.
  engine.compiled_lines.reserve_through(static_cast<std::size_t>(count));
  engine.label_table.reserve_through(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    compile_source_line(engine, source_lines[static_cast<std::size_t>(i)], pass);
  }
  // Records and labels an earlier, longer program left past this one's go, so that they read
  // as never written (the unused index 0 goes with them when there are none).
  const auto used_through = [](int last) {
    return last == 0 ? std::size_t{0} : static_cast<std::size_t>(last) + 1;
  };
  engine.compiled_lines.truncate(used_through(pass.highest_record));
  engine.label_table.truncate(used_through(engine.label_count));
  resolve_labels(engine, pass.branching);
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
