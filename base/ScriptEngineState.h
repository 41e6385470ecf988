// The script engine's records and state: the compiler's program, label table and listing,
// and the executor's run-time fields. One instance per thread lives in ControlState.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessivo {

inline constexpr int kMaxSourceLines = 2000;
inline constexpr int kMaxCompiledLines = 2000;
inline constexpr int kMaxLabels = 2000;
inline constexpr int kMaxLineItems = 99;
inline constexpr int kGosubStackSize = 2002;
inline constexpr int kMaxGosubDepth = 2000;
inline constexpr int16_t kMissingLabel = 2010;
inline constexpr int kMaxLineLength = 32767;  // positions are 16-bit

// A table indexed from 0 that holds entries only up to the highest index asked for, so that it
// costs what a script uses rather than what the limits allow. Indexing a non-const table adds
// default entries up to the index; indexing a const table adds nothing, and an index past the
// end reads as a default entry, exactly as an entry that was never written.
//
// [Last] is the highest index the engine uses: asking a non-const table for an index past it
// throws std::out_of_range instead of growing without bound. Growing may move the entries, so
// a reference to one is good only until the table next grows.
template <typename T, std::size_t Last>
class GrowingTable {
 public:
  using value_type = T;

  GrowingTable() = default;
  GrowingTable(const GrowingTable&) = default;
  GrowingTable& operator=(const GrowingTable&) = default;
  // A table moved from is left empty.
  GrowingTable(GrowingTable&& other) noexcept
      : entries_(std::move(other.entries_)), held_(entries_.size()) {
    other.entries_.clear();
    other.held_ = 0;
  }
  GrowingTable& operator=(GrowingTable&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      held_ = entries_.size();
      other.entries_.clear();
      other.held_ = 0;
    }
    return *this;
  }

  T& operator[](std::size_t index) {
    if (index >= held_) grow_to(index);
    return entries_[index];
  }
  const T& operator[](std::size_t index) const {
    return index < held_ ? entries_[index] : default_entry();
  }

  // Entries held, index 0 included, and iteration over them.
  std::size_t size() const { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Makes room for the entries up to [index] (at most Last) without adding any, so that
  // growing one entry at a time up to there moves none of them.
  void reserve_through(std::size_t index) { entries_.reserve(std::min(index, Last) + 1); }

  // Drops the entries from [index] on, freeing what they held; the table keeps its capacity.
  void truncate(std::size_t index) {
    if (index < entries_.size()) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index), entries_.end());
      held_ = entries_.size();
    }
  }

 private:
  void grow_to(std::size_t index) {
    if (index > Last) throw std::out_of_range("script engine table index past its limit");
    while (entries_.size() <= index) entries_.emplace_back();
    held_ = entries_.size();
  }
  static const T& default_entry() {
    static const T entry{};
    return entry;
  }

  std::vector<T> entries_;
  // entries_.size(), kept beside it: the index check of every access reads it without the
  // division a vector's size takes for entries of most sizes.
  std::size_t held_ = 0;
};

struct LineItem {
  int16_t channel = 0;
  int32_t value = 0;
  std::string action;
  std::string label;
};

struct CompiledLine {
  std::string letter;
  int16_t number = 0;
  std::string compare_word;
  int32_t compare_value = 0;
  bool if_form = false;
  int16_t action_kind = 0;
  int16_t first_channel = 0;
  GrowingTable<LineItem, kMaxLineItems> items;  // 1..99, index 0 is not used
  int16_t item_count = 0;
  std::string label;
  std::string time_unit;
  // Highest item index the compiler wrote into this record since it was opened. `items` holds
  // at least the entries up to it; any past it read as never written.
  int16_t items_used = 0;
  // Where the statement was written: its source line and, for a jump, the column its label
  // name starts at (1-based; 0 when there is none). Diagnostics and editors read them.
  int16_t source_line = 0;
  int16_t label_column = 0;
};

struct LabelEntry {
  std::string name;
  int16_t line = 0;
  int16_t source_line = 0;  // the label line in the file
};

// A problem the compiler met on a line, beside the listing line that shows it. Error: the
// statement is not compiled (or the compile fails); warning: it is compiled, but not as written.
enum class DiagnosticSeverity { Error, Warning };

struct ScriptDiagnostic {
  int line = 0;        // 1-based line of the file (CR, CR LF and LF each end one)
  int column = 0;      // 1-based character position in the line
  int end_column = 0;  // one past the last character meant, at least column
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  std::string reason;  // one line in plain words
  std::string text;    // the statement's line as read
  // For a label problem, the other line it concerns (the label a jump names, the first label
  // of a doubled name); 0 when there is none.
  int related_line = 0;
  int related_column = 0;
};

struct ScriptEngineState {
  // Compiler. The tables start empty and grow with the script; index 0 is not used.
  GrowingTable<std::string, kMaxSourceLines> source_lines;  // 1..2000
  int16_t source_line_count = 0;
  GrowingTable<CompiledLine, kMaxCompiledLines> compiled_lines;  // 1..2000
  int16_t compiled_count = 0;
  GrowingTable<LabelEntry, kMaxLabels> label_table;  // 1..2000
  int16_t label_count = 0;
  std::string listing;
  std::string line_error;
  int16_t scan_position = 0;
  bool compile_ok = false;
  // Every problem of the last compile, sorted by line and column.
  std::vector<ScriptDiagnostic> diagnostics;
  // Whether the loaded text had more lines than the 2000 that were read.
  bool source_lines_dropped = false;

  // Executor.
  bool engine_idle = true;
  bool stop_requested = false;
  int16_t program_counter = 0;
  int16_t script_device = 0;
  int16_t max_goto_loops = 10;
  int16_t goto_countdown = 0;
  int16_t last_goto_target = 0;
  std::array<int16_t, kGosubStackSize + 1> gosub_stack{};  // index 0 is not used
  int16_t gosub_depth = 0;
};

}  // namespace tessivo
