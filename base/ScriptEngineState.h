// The script engine's records and state: the compiler's program, label table and listing,
// and the executor's run-time fields. One instance per thread lives in ControlState.
#pragma once

#include <array>
#include <cstdint>
#include <string>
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
  std::array<LineItem, kMaxLineItems + 1> items{};  // index 0 is not used
  int16_t item_count = 0;
  std::string label;
  std::string time_unit;
  // Highest item index the compiler wrote into this record, so that reopening the record
  // clears only what was used instead of all 100 items.
  int16_t items_used = 0;
};

struct LabelEntry {
  std::string name;
  int16_t line = 0;
};

struct ScriptEngineState {
  // Compiler.
  std::vector<std::string> source_lines = std::vector<std::string>(kMaxSourceLines + 1);  // 1..2000
  int16_t source_line_count = 0;
  std::vector<CompiledLine> compiled_lines = std::vector<CompiledLine>(kMaxCompiledLines + 1);
  int16_t compiled_count = 0;
  std::vector<LabelEntry> label_table = std::vector<LabelEntry>(kMaxLabels + 1);
  int16_t label_count = 0;
  std::string listing;
  std::string line_error;
  int16_t scan_position = 0;
  bool compile_ok = false;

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
