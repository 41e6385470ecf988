// The creation step, the script tables, the waits and the path rule.
#include <gtest/gtest.h>

#include <QDir>
#include <chrono>
#include <thread>

#include "base/ControlState.h"
#include "base/ScriptEngineState.h"
#include "base/Waits.h"

namespace tessivo {
namespace {

// Checks the per-thread ControlState with its creation step, the GrowingTable, the waitnow sleep
// and the joining of folder and file names. The ControlState object is shared by whatever runs on
// the thread, so the creation-step test first dirties fields and then looks at which ones
// run_creation_step resets and which it leaves. The table, wait and path tests use only local
// values and need no set-up.
TEST(ControlStateTest, CreationStepPresetsTheFirstTwelveChannels) {
  ControlState& state = control_state();
  state.channel_table[3].Port = 99;
  state.channel_table[20].Port = 5;
  state.client_slots[2] = ClientSlot{true, true, false, "left", true};
  state.engine.engine_idle = false;
  state.engine.stop_requested = true;
  state.port_open = true;
  state.slot_cursor = 4;
  run_creation_step(state);

  // Entry 3 was set to 99 above, so reading 3 back shows that the presets overwrite old values.
  for (int i = 0; i < kPresetChannels; ++i) {
    EXPECT_EQ(state.channel_table[i].Port, i);
    EXPECT_EQ(state.channel_table[i].Type, 0);
    EXPECT_EQ(state.channel_table[i].Dev, 12);
    EXPECT_EQ(state.channel_table[i].state, 0);
  }
  EXPECT_EQ(state.channel_table[20].Port, 5);  // entries beyond 11 are not touched
  EXPECT_FALSE(state.client_slots[2].in_use);
  EXPECT_FALSE(state.client_slots[2].active);
  EXPECT_TRUE(state.client_slots[2].awaiting_password);
  EXPECT_TRUE(state.engine.engine_idle);
  EXPECT_FALSE(state.engine.stop_requested);
  EXPECT_FALSE(state.port_open);
  EXPECT_EQ(state.slot_cursor, 1);
  EXPECT_EQ(state.max_users, 10);
  EXPECT_EQ(state.pulse_min_us, 100);
  EXPECT_EQ(state.pulse_max_us, 2400);
  EXPECT_EQ(state.codes.set_target, 0x04);
  EXPECT_EQ(state.codes.get_script_status, 0x2E);
  EXPECT_EQ(state.working_folder, QDir::currentPath().toStdString());
}

TEST(ControlStateTest, StateIsOnePerThread) {
  ControlState* here = &control_state();
  ControlState* there = nullptr;
  // join() comes before the comparison, so the pointer is written by then. It is only compared,
  // never followed.
  std::thread([&] { there = &control_state(); }).join();
  EXPECT_NE(here, there);
  EXPECT_EQ(here, &control_state());
}

// The table keeps its count of entries beside them: every way it changes size keeps the two
// together, a move included.
TEST(GrowingTableTest, GrowsToWhatIsWrittenAndReadsDefaultsPastIt) {
  GrowingTable<std::string, 9> table;
  // Reading through a const reference gives a default and leaves the size alone, while the
  // non-const [] grows the table to the index used: table[3] makes the size 4.
  const auto& read = table;
  EXPECT_EQ(read[5], "");
  EXPECT_EQ(table.size(), 0u);
  table[3] = "three";
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(read[3], "three");
  EXPECT_EQ(read[4], "");
  EXPECT_THROW(table[10], std::out_of_range);

  GrowingTable<std::string, 9> moved(std::move(table));
  EXPECT_EQ(std::as_const(moved)[3], "three");
  EXPECT_EQ(table.size(), 0u);  // NOLINT(bugprone-use-after-move): left empty on purpose
  // read is bound to table itself, so it sees the emptied source and later the regrown one, never
  // moved.
  EXPECT_EQ(read[3], "");
  table[1] = "again";
  EXPECT_EQ(read[1], "again");

  moved.truncate(2);
  EXPECT_EQ(std::as_const(moved)[3], "");
  table = std::move(moved);
  // The "again" written above is gone: move assignment replaces the target's entries instead of
  // merging them.
  EXPECT_EQ(read[1], "");
  EXPECT_EQ(std::as_const(moved)[1], "");  // NOLINT(bugprone-use-after-move)
  moved[2] = "two";
  EXPECT_EQ(std::as_const(moved)[2], "two");
}

TEST(WaitsTest, WaitnowSleepsForNonNegativeTimesOnly) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  waitnow(-1);
  waitnow(0);
  // A bound of a whole second leaves room for a busy machine, yet would catch -1 being taken as a
  // huge unsigned time.
  EXPECT_LT(clock::now() - start, std::chrono::seconds(1));
  start = clock::now();
  waitnow(30);
  EXPECT_GE(clock::now() - start, std::chrono::milliseconds(30));
}

TEST(WaitsTest, PathFilterDropsOneTrailingSlash) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {{"/", ""}, {"/home/robot/", "/home/robot"}, {"/home/robot", "/home/robot"},
              {"", ""}, {"/a//", "/a/"}};
  for (const auto& row : rows) EXPECT_EQ(path_filter(row.in), row.out) << row.in;
  // With the slash dropped from "/" the joined path has a single slash; otherwise it would read
  // "//script1.ext".
  EXPECT_EQ(working_path("/", "script1.ext"), "/script1.ext");
  EXPECT_EQ(working_path("/srv/robot/", "x.ext"), "/srv/robot/x.ext");
}

}  // namespace
}  // namespace tessivo
