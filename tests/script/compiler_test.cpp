// Compiler behaviour beyond the listing: the record fields each statement fills, the state a
// compile resets, and recompiling over an earlier program.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/ScriptCompiler.h"
#include "script/ScriptStatements.h"

namespace tessivo {
namespace {

// Compiles small scripts in memory and looks at what the compiler leaves in ScriptEngineState:
// records, label table, listing and flags. compiled() makes a new engine, writes the lines from
// index 1 on, sets their count and runs compiler_parse; recompile() does the same on an engine
// already used. Much of the file compares these two, since a second compile must read like a first
// one. The last tests cover the tables themselves, which grow when written, read as blank past
// their end and refuse writes beyond their limits.
std::unique_ptr<ScriptEngineState> compiled(const std::vector<std::string>& lines,
                                            int16_t device = 12) {
  auto engine = std::make_unique<ScriptEngineState>();
  engine->source_line_count = static_cast<int16_t>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) engine->source_lines[i + 1] = lines[i];
  compiler_parse(*engine, device);
  return engine;
}

// Overwrites as many source lines as it is given and leaves later ones in the table; the count is
// what keeps the compiler from reading the rest of a longer earlier script.
void recompile(ScriptEngineState& engine, const std::vector<std::string>& lines) {
  engine.source_line_count = static_cast<int16_t>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) engine.source_lines[i + 1] = lines[i];
  compiler_parse(engine, 12);
}

// The expected items start at record item 1: items[0] of a row is compared with items[1] of the
// record, because item 0 is not filled by statements.
struct RecordRow {
  const char* name;
  std::string line;
  std::string letter;
  int16_t number;
  std::string compare_word;
  int32_t compare_value;
  // I S2 and a plain S5 both give a record with letter S, so this flag is what tells the two forms
  // apart.
  bool if_form;
  // Tells what follows the condition of a plain S line: 0 for M, 1 for A, 2 for V. Other
  // statements leave 0 as well, so 0 means a move only together with such a line.
  int16_t action_kind;
  int16_t first_channel;
  // The number of pairs, or for A the count the script states, which can differ from the values
  // written: A4 2 1000 1500 2000 has count 2 and three filled items.
  int16_t item_count;
  std::string label;
  std::string time_unit;
  std::vector<LineItem> items;  // items 1.. that must match
};

class RecordTable : public ::testing::TestWithParam<RecordRow> {};

TEST_P(RecordTable, FillsExactlyTheStatementsFields) {
  const RecordRow& row = GetParam();
  auto engine = compiled({row.line});
  // Most rows are a single statement without an E, so the test asks whether the line gave a record
  // and does not look at compile_ok. The assertion guards the access to record 1.
  ASSERT_EQ(engine->compiled_count, 1) << engine->listing;
  const CompiledLine& r = engine->compiled_lines[1];
  EXPECT_EQ(r.letter, row.letter);
  EXPECT_EQ(r.number, row.number);
  EXPECT_EQ(r.compare_word, row.compare_word);
  EXPECT_EQ(r.compare_value, row.compare_value);
  EXPECT_EQ(r.if_form, row.if_form);
  EXPECT_EQ(r.action_kind, row.action_kind);
  EXPECT_EQ(r.first_channel, row.first_channel);
  EXPECT_EQ(r.item_count, row.item_count);
  EXPECT_EQ(r.label, row.label);
  EXPECT_EQ(r.time_unit, row.time_unit);
  for (std::size_t k = 0; k < row.items.size(); ++k) {
    const LineItem& item = r.items[k + 1];
    EXPECT_EQ(item.channel, row.items[k].channel) << "item " << k + 1;
    EXPECT_EQ(item.value, row.items[k].value) << "item " << k + 1;
    EXPECT_EQ(item.action, row.items[k].action) << "item " << k + 1;
    EXPECT_EQ(item.label, row.items[k].label) << "item " << k + 1;
  }
  // Items past the written ones stay empty.
  const LineItem& after = r.items[row.items.size() + 1];
  // The record is a const reference, so reading one item past the written ones gives a blank and
  // does not grow the table.
  EXPECT_EQ(after.value, 0);
  EXPECT_TRUE(after.action.empty());
}

// Numbers too large are clamped, not refused: K300 gives 127, R 999 gives 255, and M, A and P
// values stop at 32767. Where P follows an IF, the item's label keeps the digits as typed, so
// P99999 has value 32767 and label 99999. Statement letters come out in upper case, but the
// comparison word stays as written, which is why ge and lt appear in lower case.
const RecordRow kRecordRows[] = {
    {"label", ":start;", "L", 0, "", 0, false, 0, 0, 0, "start", "", {}},
    {"end", "E", "E", 0, "", 0, false, 0, 0, 0, "", "", {}},
    {"move_pairs",
     "M1 23 2 45;",
     "M",
     0,
     "",
     0,
     false,
     0,
     0,
     2,
     "",
     "",
     {{1, 23, "", ""}, {2, 45, "", ""}}},
    // A list of plain numbers and one that needs the slower reading: the same records.
    {"move_pairs_at_the_limit", "M 1 32767  0 0 ;", "M", 0, "", 0, false, 0, 0, 2, "", "",
     {{1, 32767, "", ""}, {0, 0, "", ""}}},
    {"move_pairs_clamped", "M32768 5 00001 000002;", "M", 0, "", 0, false, 0, 0, 2, "", "",
     {{32767, 5, "", ""}, {1, 2, "", ""}}},
    {"move_pairs_past_a_stray_letter", "M1 2 x3 4;", "M", 0, "", 0, false, 0, 0, 2, "", "",
     {{1, 2, "", ""}, {3, 4, "", ""}}},
    {"speed_pairs", "V3 140;", "V", 0, "", 0, false, 0, 0, 1, "", "", {{3, 140, "", ""}}},
    {"async_keeps_extra_values",
     "A4 2 1000 1500 2000;",
     "A",
     0,
     "",
     0,
     false,
     0,
     4,
     2,
     "",
     "",
     {{0, 1000, "", ""}, {0, 1500, "", ""}, {0, 2000, "", ""}}},
    {"async_clamps_values",
     "A1 1 99999;",
     "A",
     0,
     "",
     0,
     false,
     0,
     1,
     1,
     "",
     "",
     {{0, 32767, "", ""}}},
    {"delay", "D250;", "D", 250, "", 0, false, 0, 0, 0, "", "", {}},
    {"device", "K300;", "K", 127, "", 0, false, 0, 0, 0, "", "", {}},
    {"limit", "N0;", "N", 0, "", 0, false, 0, 0, 0, "", "", {}},
    {"restart", "P7;", "P", 7, "", 0, false, 0, 0, 0, "", "", {}},
    {"halt_number", "H 12;", "H", 12, "", 0, false, 0, 0, 0, "", "", {}},
    {"return_number", "R 999;", "R", 255, "", 0, false, 0, 0, 0, "", "", {}},
    {"reset", "F;", "F", 0, "", 0, false, 0, 0, 0, "", "", {}},
    {"busy_delay", "B3 D 200;", "B", 3, "", 0, false, 0, 0, 0, "", "", {{0, 200, "D", ""}}},
    {"busy_restart", "B3 P12;", "B", 3, "", 0, false, 0, 0, 0, "", "", {{0, 12, "P", ""}}},
    {"busy_halt", "b3 h;", "B", 3, "", 0, false, 0, 0, 0, "", "", {{0, 0, "H", ""}}},
    {"if_restart",
     "I S2 ge 300 P 4;",
     "S",
     2,
     "ge",
     300,
     true,
     0,
     0,
     0,
     "",
     "",
     {{0, 4, "P", "4"}}},
    {"if_halt", "I S2 LT 300 H;", "S", 2, "LT", 300, true, 0, 0, 0, "", "", {{0, 0, "H", ""}}},
    {"if_restart_clamped",
     "I S2 EQ 1 P99999;",
     "S",
     2,
     "EQ",
     1,
     true,
     0,
     0,
     0,
     "",
     "",
     {{0, 32767, "P", "99999"}}},
    {"sensor_move",
     "S5 lt 100 M1 1500 2 1600;",
     "S",
     5,
     "lt",
     100,
     false,
     0,
     0,
     2,
     "",
     "",
     {{1, 1500, "", ""}, {2, 1600, "", ""}}},
    {"sensor_async",
     "S5 EQ 1 A3 2 10 20;",
     "S",
     5,
     "EQ",
     1,
     false,
     1,
     3,
     2,
     "",
     "",
     {{0, 10, "", ""}, {0, 20, "", ""}}},
    {"sensor_speed", "S5 GE 1 V3 9;", "S", 5, "GE", 1, false, 2, 0, 1, "", "", {{3, 9, "", ""}}},
    {"sensor_async_invalid_condition_kept",
     "S5 LE 1 A3 2 10;",
     "S",
     5,
     "LE",
     1,
     false,
     1,
     3,
     2,
     "",
     "",
     {{0, 10, "", ""}}},
};

INSTANTIATE_TEST_SUITE_P(Statements, RecordTable, ::testing::ValuesIn(kRecordRows),
                         [](const ::testing::TestParamInfo<RecordRow>& info) {
                           return std::string(info.param.name);
                         });

TEST(CompilerRecords, BranchesResolveTheirTargets) {
  auto engine = compiled({"M1 1;", ":here;", "G here;", "J HERE;", "I S1 EQ 2 J here;",
                          "B1 G here;", "O s 14 J here;", "O m 02:14 G here;", "E"});
  ASSERT_TRUE(engine->compile_ok) << engine->listing;
  EXPECT_EQ(engine->compiled_lines[3].number, 2);
  EXPECT_EQ(engine->compiled_lines[4].number, 2);
  // G and J keep their target in number. In an IF record number holds the sensor, so the target
  // goes into item 1, as it does for B and O.
  EXPECT_EQ(engine->compiled_lines[5].items[1].value, 2);
  EXPECT_EQ(engine->compiled_lines[5].items[1].label, "here");
  EXPECT_EQ(engine->compiled_lines[6].items[1].value, 2);
  EXPECT_EQ(engine->compiled_lines[7].items[1].value, 2);
  EXPECT_EQ(engine->compiled_lines[7].time_unit, "S");
  // For O the record's own label holds the time as text, and the unit letter is raised to upper
  // case.
  EXPECT_EQ(engine->compiled_lines[7].label, "14");
  EXPECT_EQ(engine->compiled_lines[8].label, "02:14");
  EXPECT_EQ(engine->label_count, 1);
  EXPECT_EQ(engine->label_table[1].name, "here");
  EXPECT_EQ(engine->label_table[1].line, 2);
}

TEST(CompilerState, CompileSetsDeviceAndLoopLimitAndClearsTheListing) {
  auto engine = compiled({"M1 1;", "E"}, 5);
  // These three values are spoiled on purpose; the next compile must replace them with its device
  // argument, the limit of 10 and a listing of its own.
  engine->max_goto_loops = 3;
  engine->script_device = 9;
  engine->listing = "stale";
  recompile(*engine, {"D1;", "E"});
  EXPECT_EQ(engine->script_device, 12);
  EXPECT_EQ(engine->max_goto_loops, 10);
  EXPECT_EQ(engine->listing, "1. <D1;> Delay 1 Millisec\r\n2. <E> End Script\r\n");
  EXPECT_TRUE(engine->compile_ok);
}

TEST(CompilerState, ShorterScriptAfterLongerOneSeesNothingOfIt) {
  auto engine = compiled(
      {":a;", ":b;", "M1 1 2 2 3 3 4 4;", "I S1 EQ 1 G b;", "G a;", "A1 3 10 20 30;", "E"});
  ASSERT_TRUE(engine->compile_ok);
  // The shorter program reuses records 1 and 2; nothing of the first program's labels or
  // items may show through.
  recompile(*engine, {"M9 9;", "G b;", "E"});
  // b was a label of the first script. If its entry had survived, G b would resolve and the
  // compile would succeed. The failure empties the program, though the listing still shows the
  // three lines.
  EXPECT_FALSE(engine->compile_ok);
  EXPECT_EQ(engine->compiled_count, 0);
  EXPECT_EQ(engine->listing,
            "1. <M9 9;> Move 1 Servos/Motors\r\n2. <G b;> Goto [b]\r\n3. <E> End Script\r\n"
            "Missing Label [b]\r\n");
  recompile(*engine, {"A2 1 5;", "M1 1;", "M1 1;", "H;", "E"});
  ASSERT_TRUE(engine->compile_ok);
  const CompiledLine& a = engine->compiled_lines[1];
  EXPECT_EQ(a.items[1].value, 5);
  EXPECT_EQ(a.items[2].value, 0);
  EXPECT_EQ(a.items[3].value, 0);
  const CompiledLine& h = engine->compiled_lines[4];  // was the I line
  EXPECT_EQ(h.letter, "H");
  EXPECT_FALSE(h.if_form);
  EXPECT_EQ(h.number, 0);
  // The former line, I S1 EQ 1 G b, had set the flag, the number, the word and item 1, so each of
  // them must be back at its blank value.
  EXPECT_EQ(h.compare_word, "");
  EXPECT_EQ(h.items[1].action, "");
  EXPECT_EQ(h.items[1].label, "");
  EXPECT_EQ(h.items[1].value, 0);
  EXPECT_EQ(engine->compiled_lines[3].items[2].channel, 0);  // was M with four pairs
}

// The first field in which two records differ, as a reader sees them; empty when none does.
// Items are compared up to the limit, past whatever either record holds.
std::string record_difference(const CompiledLine& x, const CompiledLine& y) {
  if (x.letter != y.letter) return "letter";
  if (x.number != y.number) return "number";
  if (x.compare_word != y.compare_word) return "compare_word";
  if (x.compare_value != y.compare_value) return "compare_value";
  if (x.if_form != y.if_form) return "if_form";
  if (x.action_kind != y.action_kind) return "action_kind";
  if (x.first_channel != y.first_channel) return "first_channel";
  if (x.item_count != y.item_count) return "item_count";
  if (x.label != y.label) return "label";
  if (x.time_unit != y.time_unit) return "time_unit";
  if (x.items_used != y.items_used) return "items_used";
  // Both records are const, so an index past the stored items reads as blank and adds nothing; a
  // short table and a longer one with blank items therefore compare as equal.
  for (std::size_t k = 0; k <= kMaxLineItems; ++k) {
    const LineItem& p = x.items[k];
    const LineItem& q = y.items[k];
    if (p.channel != q.channel || p.value != q.value || p.action != q.action ||
        p.label != q.label) {
      return "item " + std::to_string(k);
    }
  }
  return "";
}

// [used] reads exactly as [fresh]: program, every record slot up to the limit, label table
// and listing.
void expect_reads_as(const ScriptEngineState& used, const ScriptEngineState& fresh) {
  EXPECT_EQ(used.compile_ok, fresh.compile_ok);
  EXPECT_EQ(used.compiled_count, fresh.compiled_count);
  EXPECT_EQ(used.listing, fresh.listing);
  for (std::size_t i = 0; i <= kMaxCompiledLines; ++i) {
    const std::string difference =
        record_difference(used.compiled_lines[i], fresh.compiled_lines[i]);
    if (!difference.empty()) {
      ADD_FAILURE() << "record " << i << " differs in " << difference;
      // One difference is enough to fail; stopping here keeps a shifted table from printing a
      // message for each slot.
      break;
    }
  }
  EXPECT_EQ(used.label_count, fresh.label_count);
  for (std::size_t i = 0; i <= kMaxLabels; ++i) {
    const LabelEntry& x = used.label_table[i];
    const LabelEntry& y = fresh.label_table[i];
    if (x.name != y.name || x.line != y.line) {
      ADD_FAILURE() << "label entry " << i << " differs: " << x.name << " " << x.line;
      break;
    }
  }
}

// 2000 lines of every statement that fills items or labels, most with 99 items, in blocks
// that each start with a label; in each block one line of 99 pairs is dropped for its missing
// semicolon.
std::vector<std::string> crowded_script() {
  std::string pairs;
  std::string values;
  for (int c = 1; c <= kMaxLineItems; ++c) {
    // Gives " 1 1001 2 1002" and so on up to the item limit, while values starts at 2001. The
    // numbers differ from item to item, so a leftover can be traced to its place.
    pairs += " " + std::to_string(c) + " " + std::to_string(1000 + c);
    values += " " + std::to_string(2000 + c);
  }
  std::vector<std::string> lines;
  // Stops one line short of the limit to leave room for the closing E. The inner check is needed
  // too, since a block has ten lines and the last block may not fit whole.
  for (int block = 0; lines.size() < kMaxSourceLines - 1; ++block) {
    // Branches of a block name the block's own label, which stands on its first line, so a block
    // cut short by the limit still has the targets it needs.
    const std::string label = "block" + std::to_string(block);
    for (const std::string& line :
         {":" + label + ";", "M" + pairs + ";", "V" + pairs + ";", "A0 99" + values + ";",
          "S5 GE 1 M" + pairs + ";", "I S1 EQ 1 G " + label + ";", "B1 J " + label + ";",
          "O h 12:00 G " + label + ";", "M" + pairs, "J " + label + ";"}) {
      if (lines.size() < kMaxSourceLines - 1) lines.push_back(line);
    }
  }
  lines.push_back("E");
  return lines;
}

// Gives "M 1 1 2 2;" for 2. With one pair more than kMaxLineItems it makes a line above the item
// limit.
std::string move_with_pairs(int pairs) {
  std::string line = "M";
  for (int c = 1; c <= pairs; ++c) line += " " + std::to_string(c) + " " + std::to_string(c);
  return line + ";";
}

struct SecondCompileRow {
  const char* name;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the struct.
// Without it a failure would print the raw bytes of the row.
void PrintTo(const SecondCompileRow& row, std::ostream* out) { *out << row.name; }

class SecondCompile : public ::testing::TestWithParam<SecondCompileRow> {};

TEST_P(SecondCompile, ReadsAsAFreshCompile) {
  const std::vector<std::string> first = crowded_script();
  auto used = compiled(first);
  // The crowded script must compile, or there would be little to leave behind. The listing is cut
  // to 400 characters because it covers thousands of long items.
  ASSERT_TRUE(used->compile_ok) << used->listing.substr(0, 400);
  ASSERT_GT(used->label_count, 100);
  recompile(*used, GetParam().lines);
  const auto fresh = compiled(GetParam().lines);
  expect_reads_as(*used, *fresh);
  // Nothing of the crowded script is kept either.
  EXPECT_EQ(used->compiled_lines.size(), fresh->compiled_lines.size());
  // expect_reads_as cannot see this: a blank slot and a slot past the end read alike, so the sizes
  // are compared to show that the tables also shrank back.
  EXPECT_EQ(used->label_table.size(), fresh->label_table.size());
}

// The rows end a compile in different ways: with no lines at all, with a last line dropped for its
// missing semicolon, with a program emptied by a missing label, and with a line above the item
// limit. Others write fewer items into slots that the crowded script had filled with 99.
const SecondCompileRow kSecondCompiles[] = {
    {"move", {"M1 1;", "E"}},
    {"nothing", {}},
    {"labels_and_branches", {":a;", "I S1 EQ 1 G a;", "B2 J a;", "O s 14 G a;", "G a;", "E"}},
    {"last_line_dropped", {"M1 1;", "E", "M1 2 3 4"}},
    {"missing_label_empties_program", {"M1 1 2 2;", ":here;", "G there;", "E"}},
    {"async_fewer_values", {"A0 2 5 6;", "S5 LT 9 A3 1 7;", "E"}},
    {"too_many_items", {move_with_pairs(kMaxLineItems + 1), move_with_pairs(3), "E"}},
};

INSTANTIATE_TEST_SUITE_P(AfterACrowdedScript, SecondCompile, ::testing::ValuesIn(kSecondCompiles),
                         [](const ::testing::TestParamInfo<SecondCompileRow>& info) {
                           return std::string(info.param.name);
                         });

TEST(EngineTables, StartEmptyAndReadPastTheEndAsNeverWritten) {
  auto engine = std::make_unique<ScriptEngineState>();
  EXPECT_EQ(engine->source_lines.size(), 0u);
  EXPECT_EQ(engine->compiled_lines.size(), 0u);
  EXPECT_EQ(engine->label_table.size(), 0u);
  // The const reference selects the reading form of the index operator. The same index through
  // engine would count as a write and grow the table.
  const ScriptEngineState& fresh = *engine;
  EXPECT_EQ(fresh.source_lines[kMaxSourceLines], "");
  EXPECT_EQ(fresh.label_table[kMaxLabels].line, 0);
  EXPECT_EQ(fresh.compiled_lines[kMaxCompiledLines].items[kMaxLineItems].value, 0);
  EXPECT_EQ(fresh.compiled_lines[kMaxCompiledLines + 500].letter, "");
  EXPECT_EQ(engine->compiled_lines.size(), 0u);  // reading added nothing

  // Writing grows a table to the index written, and no further.
  engine->compiled_lines[3].items[7].value = 5;
  // Index 3 needs slots 0 to 3, so the size is 4; likewise item 7 makes eight items. The slots in
  // between are blank.
  EXPECT_EQ(engine->compiled_lines.size(), 4u);
  EXPECT_EQ(fresh.compiled_lines[3].items.size(), 8u);
  EXPECT_EQ(fresh.compiled_lines[3].items[6].value, 0);
  EXPECT_EQ(fresh.compiled_lines[2].items[7].value, 0);
}

TEST(EngineTables, WritingPastTheLimitsIsRefused) {
  auto engine = std::make_unique<ScriptEngineState>();
  // The limit itself is a valid index. The tables count from 1 and have a slot 0 as well, so a
  // full one holds limit + 1 entries.
  EXPECT_NO_THROW(engine->source_lines[kMaxSourceLines] = "E");
  EXPECT_NO_THROW(engine->label_table[kMaxLabels].line = 1);
  EXPECT_NO_THROW(engine->compiled_lines[kMaxCompiledLines].items[kMaxLineItems].value = 1);
  EXPECT_THROW(engine->source_lines[kMaxSourceLines + 1], std::out_of_range);
  EXPECT_THROW(engine->label_table[kMaxLabels + 1], std::out_of_range);
  EXPECT_THROW(engine->compiled_lines[kMaxCompiledLines + 1], std::out_of_range);
  // Indexing through a non-const engine is enough to throw, with no value assigned. Reading past
  // the limit through a const engine gives a blank instead.
  EXPECT_THROW(engine->compiled_lines[1].items[kMaxLineItems + 1], std::out_of_range);
  EXPECT_EQ(engine->source_lines.size(), static_cast<std::size_t>(kMaxSourceLines) + 1);
}

TEST(CompilerState, SourceLineCountBeyondTheArrayIsBounded) {
  auto engine = std::make_unique<ScriptEngineState>();
  for (int i = 1; i <= kMaxSourceLines; ++i) engine->source_lines[static_cast<size_t>(i)] = "H;";
  engine->source_lines[kMaxSourceLines] = "E";
  // Far more lines than the table can hold. The compiler must stop at the limit, where the E
  // stands, and still finish with a good program.
  engine->source_line_count = 32000;
  compiler_parse(*engine, 12);
  EXPECT_EQ(engine->compiled_count, kMaxCompiledLines);
  EXPECT_TRUE(engine->compile_ok);
  // A negative count works like an empty script: no records, and the listing of the run before is
  // cleared.
  engine->source_line_count = -5;
  compiler_parse(*engine, 12);
  EXPECT_EQ(engine->compiled_count, 0);
  EXPECT_TRUE(engine->listing.empty());
}

TEST(CompilerState, LinesCountedPastTheLoadedOnesCompileAsEmptyLines) {
  auto engine = compiled({"H;", "E"});
  const std::string listing = engine->listing;
  EXPECT_EQ(engine->scan_position, 1);
  engine->source_line_count = 4;  // two more than the table holds
  compiler_parse(*engine, 12);
  EXPECT_TRUE(engine->compile_ok);
  EXPECT_EQ(engine->compiled_count, 2);
  // The two extra lines compile as empty ones and add neither a record nor a listing entry, so the
  // text equals that of the first run.
  EXPECT_EQ(engine->listing, listing);
  EXPECT_EQ(engine->scan_position, -1);  // what an empty line leaves
  EXPECT_EQ(engine->source_lines.size(), 3u);
}

TEST(StatementTable, HasOneRowPerLetterAndDescribesRecords) {
  const std::string letters = ":EGJRNFMVADKPHBOSI";
  ASSERT_EQ(statement_rules().size(), letters.size());
  for (std::size_t i = 0; i < letters.size(); ++i) {
    EXPECT_EQ(statement_rules()[i].letter, letters[i]);
    // Compares addresses, so the lookup must return the table's own row and not an equal one from
    // elsewhere.
    EXPECT_EQ(find_statement_rule(letters[i]), &statement_rules()[i]);
  }
  // Letters with no statement, and characters that can stand in a line without starting a
  // statement, must give a null pointer.
  for (char reserved : std::string("CTWXYZQ;1 ")) {
    EXPECT_EQ(find_statement_rule(reserved), nullptr) << reserved;
  }
  // The branch comes before its label, so the compile also has to resolve a forward jump.
  auto engine = compiled({"I S1 EQ 34 G x;", ":x;", "M1 2 3 4;", "E"});
  EXPECT_EQ(describe_record(engine->compiled_lines[1]), "IF Sensor(1) Condition Goto x");
  EXPECT_EQ(describe_record(engine->compiled_lines[2]), "Label [x]");
  EXPECT_EQ(describe_record(engine->compiled_lines[3]), "Move 2 Servos/Motors");
  EXPECT_EQ(describe_record(engine->compiled_lines[4]), "End Script");
}

}  // namespace
}  // namespace tessivo
