// The executor run against a recording fake of the Maestro operations, the waits, the event
// pump and the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/ScriptCompiler.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptRuntime.h"

namespace tessivo {
namespace {

using Calls = std::vector<std::string>;

// Turns each Maestro operation and wait into one text line in calls, so a test compares a whole
// run with a list of strings. Yields and clock reads are only counted and leave no line. The
// on_yield and on_wait hooks let a test change the engine in the middle of a run, at the points
// where the executor hands over control.
class FakeRuntime : public ScriptRuntime {
 public:
  void maestro_set_target(int16_t ch, int16_t dev, int32_t value, int16_t term) override {
    // Throws before anything is recorded, so a failed move leaves no entry in calls.
    if (throw_on_target) throw std::runtime_error("link gone");
    record("target " + std::to_string(ch) + " " + std::to_string(value), dev, term);
  }
  void maestro_set_speed(int16_t ch, int16_t dev, int32_t value, int16_t term) override {
    record("speed " + std::to_string(ch) + " " + std::to_string(value), dev, term);
  }
  // Writes out the shared buffer at the moment of the call, since a later statement may fill it
  // again. Values start at entry 1: count 2 with 1000 and 2000 in entries 1 and 2 gives "targets 3
  // n2: 1000 2000" for first channel 3. The second bound keeps a too large count from reading past
  // the buffer.
  void maestro_set_targets(int16_t dev, int16_t count, int16_t first, int16_t term) override {
    std::string text = "targets " + std::to_string(first) + " n" + std::to_string(count) + ":";
    for (int k = 1; k <= count && k < kTargetBufferEntries; ++k) {
      text += " " + std::to_string(buffer[static_cast<std::size_t>(k)]);
    }
    record(text, dev, term);
  }
  MultiTargetBuffer& multi_target_buffer() override { return buffer; }
  int32_t maestro_get_pos(int16_t ch, int16_t dev, int16_t term) override {
    record("get_pos " + std::to_string(ch), dev, term);
    // A channel without an entry in readings answers -1, which the tests use as the case of no
    // reading. The count check comes first because operator[] on the map would insert a 0 for the
    // missing channel.
    return readings.count(ch) ? readings[ch] : -1;
  }
  int32_t maestro_get_script(int16_t n, int16_t dev, int16_t term) override {
    record("get_script " + std::to_string(n), dev, term);
    return script_status;
  }
  void maestro_restart_scripts(int16_t n, int16_t dev, int16_t term) override {
    record("restart " + std::to_string(n), dev, term);
  }
  void maestro_stop_scripts(int16_t servo, int16_t dev, int32_t data, int16_t term) override {
    record("stop " + std::to_string(servo) + " " + std::to_string(data), dev, term);
  }
  // Records the wait and returns at once, so a test of a 32767 ms delay takes no time. It does not
  // go through yield(), which lets a test tell the two apart.
  void waitnow(int32_t ms) override {
    calls.push_back("wait " + std::to_string(ms));
    if (on_wait) on_wait();
  }
  void yield() override {
    // Counted before the hook runs, so the hook sees 1 for the first yield. For a script starting
    // "M1 1;" that is the yield before step 1, 2 is the one after its single move, and 3 is the
    // one before step 2. Tests that act on a certain n depend on this order.
    ++yields;
    if (on_yield) on_yield(yields);
  }
  LocalDateTime local_now() override {
    ++clock_reads;
    return clock;
  }

  // Calls on the script's default device 12 are written without it.
  void record(const std::string& text, int16_t dev, int16_t term) {
    // The term argument is expected to be 0 in every recorded operation, so it is checked here
    // once and left out of the text.
    EXPECT_EQ(term, 0) << text;
    // A call on another device gets a suffix, as in "target 2 2 @5", so a wrong device shows up as
    // a different string.
    calls.push_back(dev == 12 ? text : text + " @" + std::to_string(dev));
  }

  Calls calls;
  MultiTargetBuffer buffer{};
  std::map<int16_t, int32_t> readings;
  // B statements act on status 0, so with this default they do nothing until a test sets 0.
  int32_t script_status = 1;
  // The seconds, 05, also serve the deep gosub test, whose "O s 05" condition has to hold on each
  // pass.
  LocalDateTime clock{2026, 12, 22, 18, 30, 5};
  int yields = 0;
  int clock_reads = 0;
  bool throw_on_target = false;
  std::function<void(int)> on_yield;
  std::function<void()> on_wait;
};

// Holds one engine and one fake for a test. GoogleTest builds a new fixture for each test, so
// yield numbers, hooks and readings start fresh there, but they carry over between several runs
// inside one test.
class ExecutorTest : public ::testing::Test {
 protected:
  // Puts the lines straight into the engine, from entry 1 because source lines are numbered from
  // 1, and compiles them with default device 12. It returns void because ASSERT_TRUE can only be
  // used in such a function.
  void compile(const std::vector<std::string>& lines) {
    engine_->source_line_count = static_cast<int16_t>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) engine_->source_lines[i + 1] = lines[i];
    compiler_parse(*engine_, 12);
    ASSERT_TRUE(engine_->compile_ok) << engine_->listing;
  }
  Calls run(const std::vector<std::string>& lines) {
    compile(lines);
    return run_again();
  }
  // Runs the program already compiled, so a test can change engine state between compile() and the
  // run, or see what one run leaves for the next. Only calls is cleared; yields, clock_reads and
  // the target buffer keep their values.
  Calls run_again() {
    fake_.calls.clear();
    compiler_proc(*engine_, fake_);
    EXPECT_TRUE(engine_->engine_idle);
    return fake_.calls;
  }
  static Calls repeat(const std::string& call, int times) { return Calls(times, call); }

  std::unique_ptr<ScriptEngineState> engine_ = std::make_unique<ScriptEngineState>();
  FakeRuntime fake_;
};

TEST_F(ExecutorTest, MovesOnceAndEnds) {
  bool idle_during_run = true;
  // The last yield comes before the final step, so the flag saved here tells whether the engine
  // was still marked busy then.
  fake_.on_yield = [&](int) { idle_during_run = engine_->engine_idle; };
  EXPECT_EQ(run({"M1 23;", "E"}), (Calls{"target 1 23"}));
  EXPECT_FALSE(idle_during_run);
  EXPECT_TRUE(engine_->engine_idle);
}

TEST_F(ExecutorTest, YieldsBeforeEveryStepAndAfterEveryItem) {
  run({"M1 1 2 2 3 3;", "V1 1;", "A1 2 5 6;", "D0;", "E"});
  // 5 steps, 3 + 1 + 2 items.
  EXPECT_EQ(fake_.yields, 11);
}

// body_runs is the number of "target 1 1" calls the program should make, which is how often the
// loop body ran.
struct LoopRow {
  const char* name;
  std::vector<std::string> program;
  int body_runs;
};

class LoopLimit : public ExecutorTest, public ::testing::WithParamInterface<LoopRow> {};

TEST_P(LoopLimit, RunsTheBodyAsOftenAsTheLimitAllows) {
  const Calls calls = run(GetParam().program);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "target 1 1"), GetParam().body_runs);
}

// The body runs once before the first jump, so a limit of n gives n + 1 runs: 11 for the default
// 10, 3 for N2, 1 for N0. With F between the two gosubs the second loop gets its full count again,
// 11 + 11 = 22. Without it the count is still used up, so the second visit runs the body once, 11
// + 1 = 12.
const LoopRow kLoopRows[] = {
    {"default_limit", {":top;", "M1 1;", "G top;", "E"}, 11},
    {"limit_two", {"N2;", ":top;", "M1 1;", "G top;", "E"}, 3},
    {"limit_zero", {"N0;", ":top;", "M1 1;", "G top;", "E"}, 1},
    {"again_after_reset",
     {"J loop;", "F;", "J loop;", "E", ":loop;", "M1 1;", "G loop;", "R;", "E"},
     22},
    {"not_again_without_reset",
     {"J loop;", ":x;", "J loop;", "E", ":loop;", "M1 1;", "G loop;", "R;", "E"},
     12},
    {"conditional_jumps_do_not_count",
     {":top;", "M1 1;", "I S1 LT 7 G next;", ":next;", "G top;", "E"},
     11},
};

// The row name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, LoopLimit, ::testing::ValuesIn(kLoopRows),
                         [](const ::testing::TestParamInfo<LoopRow>& info) {
                           return std::string(info.param.name);
                         });

// The innermost body acts first: a calls b before its own move, so 2 2 comes before 1 1, and 9 9
// follows once both have returned.
TEST_F(ExecutorTest, NestedReturnsComeBackInOrder) {
  EXPECT_EQ(run({"J a;", "M9 9;", "E", ":a;", "J b;", "M1 1;", "R;", ":b;", "M2 2;", "R;", "E"}),
            (Calls{"target 2 2", "target 1 1", "target 9 9"}));
}

TEST_F(ExecutorTest, ReturnWithoutGosubGoesOn) {
  EXPECT_EQ(run({"R;", "M1 1;", "E"}), (Calls{"target 1 1"}));
}

// The body runs once on entry and once after each of the first 2000 gosubs, which makes 2001. The
// next gosub raises the depth to 2001 and ends the run instead of jumping, and the depth keeps
// that value afterwards.
TEST_F(ExecutorTest, GosubDeeperThan2000EndsTheScript) {
  EXPECT_EQ(run({":a;", "M1 1;", "J a;", "E"}), repeat("target 1 1", 2001));
  EXPECT_EQ(engine_->gosub_depth, 2001);
}

// Reading 5, status 0 and the fake's clock at second 05 make all three conditions true on each
// pass, so the recursion stops only at the depth limit.
TEST_F(ExecutorTest, ConditionalGosubDeeperThan2000EndsTheScriptToo) {
  fake_.readings[1] = 5;
  fake_.script_status = 0;
  for (const char* branch : {"I S1 EQ 5 J a;", "B1 J a;", "O s 05 J a;"}) {
    run({":a;", "M1 1;", branch, "E"});
    EXPECT_EQ(engine_->gosub_depth, 2001) << branch;
  }
}

TEST_F(ExecutorTest, DeviceChangeTakesEffectFromTheNextStep) {
  EXPECT_EQ(run({"M1 1;", "K5;", "M2 2;", "E"}), (Calls{"target 1 1", "target 2 2 @5"}));
}

TEST_F(ExecutorTest, StepDeviceIsTakenBeforeTheYield) {
  // A compile elsewhere during a yield sets script_device; the step already has its device.
  fake_.on_yield = [&](int n) {
    // Yield 1 lies before step 1, which still goes to device 12; step 2 is the first to pick up
    // 40.
    if (n == 1) engine_->script_device = 40;
  };
  EXPECT_EQ(run({"M1 1;", "M2 2;", "E"}), (Calls{"target 1 1", "target 2 2 @40"}));
}

// K5 comes after the move, so the first run moves on device 12 and the second starts on device 5.
// N0 likewise stays in force after the runs. Compiling again brings back device 12 and the limit
// of 10.
TEST_F(ExecutorTest, DeviceAndLimitSurviveTheRunButNotTheCompile) {
  compile({"M1 1;", "K5;", "N0;", ":a;", "G a;", "E"});
  EXPECT_EQ(run_again(), (Calls{"target 1 1"}));
  EXPECT_EQ(run_again(), (Calls{"target 1 1 @5"}));
  EXPECT_EQ(engine_->max_goto_loops, 0);
  compile({"M1 1;", "E"});
  EXPECT_EQ(engine_->script_device, 12);
  EXPECT_EQ(engine_->max_goto_loops, 10);
}

TEST_F(ExecutorTest, StopSetDuringTheYieldBeforeAStepEndsTheRunThere) {
  fake_.on_yield = [&](int n) {
    if (n == 3) engine_->stop_requested = true;  // the yield before step 2
  };
  EXPECT_EQ(run({"M1 1;", "M2 2;", "M3 3;", "E"}), (Calls{"target 1 1"}));
  // The request stays set when the run ends; it is the start of the next run that clears it.
  EXPECT_TRUE(engine_->stop_requested);
}

// The stop is looked at between steps, not between the items of one step, so the second pair is
// still sent and only step 2 is left out.
TEST_F(ExecutorTest, StopSetDuringAStepsOwnYieldLetsThatStepFinish) {
  fake_.on_yield = [&](int n) {
    if (n == 2) engine_->stop_requested = true;  // inside step 1, after its first move
  };
  EXPECT_EQ(run({"M1 1 2 2;", "M3 3;", "E"}), (Calls{"target 1 1", "target 2 2"}));
}

TEST_F(ExecutorTest, StopArrivingDuringADelayIsTakenAtTheNextYield) {
  // Nothing runs during the wait: the closing window is served at the next step's yield,
  // and that step no longer runs.
  bool queued = false;
  fake_.on_wait = [&] { queued = true; };
  fake_.on_yield = [&](int) {
    if (queued) engine_->stop_requested = true;
  };
  EXPECT_EQ(run({"D100;", "M1 1;", "M2 2;", "E"}), (Calls{"wait 100"}));
}

// A request left over from before the run is cleared at its start, otherwise the script would end
// before its first move.
TEST_F(ExecutorTest, StopBeforeARunDoesNotAffectIt) {
  compile({"M1 1;", "E"});
  engine_->stop_requested = true;
  EXPECT_EQ(run_again(), (Calls{"target 1 1"}));
  EXPECT_FALSE(engine_->stop_requested);
}

TEST_F(ExecutorTest, DelayCallsWaitnowWithoutYielding) {
  int yields_in_wait = -1;
  fake_.on_wait = [&] { yields_in_wait = fake_.yields; };
  EXPECT_EQ(run({"D32767;", "E"}), (Calls{"wait 32767"}));
  EXPECT_EQ(yields_in_wait, 1);  // only the step's own yield came before
  // One yield before the delay and one before E; the delay itself adds none.
  EXPECT_EQ(fake_.yields, 2);
}

struct ClockRow {
  const char* name;
  std::string line;
  LocalDateTime clock;
  bool jumps;
};

class ClockTest : public ExecutorTest, public ::testing::WithParamInterface<ClockRow> {};

// The jump leads to the 2 2 move and falling through leads to 1 1, so the result shows which way
// the condition went. The clock must be read once for a statement, as two reads could straddle a
// change of second.
TEST_P(ClockTest, MatchesWhenTheClockBeginsWithTheTimeText) {
  fake_.clock = GetParam().clock;
  const Calls calls = run({GetParam().line, "M1 1;", "E", ":hit;", "M2 2;", "E"});
  EXPECT_EQ(calls, GetParam().jumps ? Calls{"target 2 2"} : Calls{"target 1 1"});
  EXPECT_EQ(fake_.clock_reads, 1);
}

// The text is compared as a prefix of the clock text from the chosen field on. "12:02" therefore
// holds from 12:02:00 to 12:02:59, and "1" in the seconds matches 17. Hours are in 24-hour form,
// so 00:02:30 does not match "12:02".
const ClockRow kClockRows[] = {
    {"hours_exact", "O h 12:02:14 G hit;", {2026, 1, 2, 12, 2, 14}, true},
    {"hours_other_second", "O h 12:02:14 G hit;", {2026, 1, 2, 12, 2, 15}, false},
    {"hours_whole_minute_start", "O h 12:02 G hit;", {2026, 1, 2, 12, 2, 0}, true},
    {"hours_whole_minute_end", "O h 12:02 G hit;", {2026, 1, 2, 12, 2, 59}, true},
    {"hours_next_minute", "O h 12:02 G hit;", {2026, 1, 2, 12, 3, 0}, false},
    {"hours_24_hour_form", "O h 00:02 G hit;", {2026, 1, 2, 0, 2, 30}, true},
    {"hours_not_12_hour_form", "O h 12:02 G hit;", {2026, 1, 2, 0, 2, 30}, false},
    {"minutes_every_hour", "O m 02:14 G hit;", {1999, 7, 9, 7, 2, 14}, true},
    {"minutes_other_second", "O m 02:14 G hit;", {1999, 7, 9, 7, 2, 13}, false},
    {"seconds", "O s 14 G hit;", {2030, 5, 6, 23, 59, 14}, true},
    {"seconds_other", "O s 14 G hit;", {2030, 5, 6, 23, 59, 41}, false},
    {"seconds_single_digit_text", "O s 1 G hit;", {2030, 5, 6, 23, 59, 17}, true},
    {"gosub_form", "O M 02:14 J hit;", {1999, 7, 9, 7, 2, 14}, true},
};

INSTANTIATE_TEST_SUITE_P(Times, ClockTest, ::testing::ValuesIn(kClockRows),
                         [](const ::testing::TestParamInfo<ClockRow>& info) {
                           return std::string(info.param.name);
                         });

// The year keeps its last two digits and the other fields are padded with a zero, which gives each
// field a fixed place for the prefix comparison.
TEST(ClockText, FormatsTwoDigitFields) {
  EXPECT_EQ(format_clock_text({2026, 3, 4, 5, 6, 7}), "26:03:04 05:06:07");
  EXPECT_EQ(format_clock_text({1999, 12, 31, 23, 59, 59}), "99:12:31 23:59:59");
}

struct SensorRow {
  const char* name;
  std::string line;
  int32_t reading;
  Calls calls;
};

class SensorTest : public ExecutorTest, public ::testing::WithParamInterface<SensorRow> {};

// The label x stands behind an E, so its move happens only through a jump. That E also ends the
// gosub rows before any return, which is why goto and gosub expect the same calls.
TEST_P(SensorTest, ActsOnlyWhenTheConditionHolds) {
  fake_.readings[3] = GetParam().reading;
  EXPECT_EQ(run({GetParam().line, "E", ":x;", "M9 9;", "E"}), GetParam().calls);
}

const SensorRow kSensorRows[] = {
    {"ge_equal", "S3 GE 100 M1 5;", 100, {"get_pos 3", "target 1 5"}},
    {"ge_below", "S3 GE 100 M1 5;", 99, {"get_pos 3"}},
    {"lt_below", "S3 LT 100 M1 5 2 6;", 99, {"get_pos 3", "target 1 5", "target 2 6"}},
    {"lt_equal", "S3 LT 100 M1 5;", 100, {"get_pos 3"}},
    {"eq_lower_case", "S3 eq 100 V1 5;", 100, {"get_pos 3", "speed 1 5"}},
    {"eq_other", "S3 EQ 100 V1 5;", 101, {"get_pos 3"}},
    {"xeq_never_acts", "S3 XEQ 100 M1 5;", 100, {"get_pos 3"}},
    {"gex_never_acts", "S3 GEX 0 M1 5;", 100, {"get_pos 3"}},
    {"invalid_word_async_kept_never_acts", "S3 LE 100 A1 1 5;", 100, {"get_pos 3"}},
    {"no_reading", "S3 GE 0 M1 5;", -1, {"get_pos 3"}},
    {"async", "S3 EQ 1 A4 2 1000 1500;", 1, {"get_pos 3", "targets 4 n2: 1000 1500"}},
    {"if_goto", "I S3 EQ 1 G x;", 1, {"get_pos 3", "target 9 9"}},
    {"if_goto_false", "I S3 EQ 1 G x;", 2, {"get_pos 3"}},
    {"if_gosub", "I S3 EQ 1 J x;", 1, {"get_pos 3", "target 9 9"}},
    {"if_restart", "I S3 EQ 1 P 7;", 1, {"get_pos 3", "restart 7"}},
    {"if_halt", "I S3 EQ 1 H;", 1, {"get_pos 3", "stop 0 0"}},
    {"if_other_letter_does_nothing", "I Q3 EQ 1 G x;", 1, {}},
};

INSTANTIATE_TEST_SUITE_P(Conditions, SensorTest, ::testing::ValuesIn(kSensorRows),
                         [](const ::testing::TestParamInfo<SensorRow>& info) {
                           return std::string(info.param.name);
                         });

struct BusyRow {
  const char* name;
  std::string line;
  int32_t status;
  Calls calls;
};

class BusyTest : public ExecutorTest, public ::testing::WithParamInterface<BusyRow> {};

// Status 1 and the missing reply, -1, both leave the statement without effect, so a lost answer is
// not taken for status 0.
TEST_P(BusyTest, ActsOnlyOnStatusZero) {
  fake_.script_status = GetParam().status;
  EXPECT_EQ(run({GetParam().line, "E", ":x;", "M9 9;", "E"}), GetParam().calls);
}

const BusyRow kBusyRows[] = {
    {"goto", "B1 G x;", 0, {"get_script 1", "target 9 9"}},
    {"goto_stopped", "B1 G x;", 1, {"get_script 1"}},
    {"goto_no_reply", "B1 G x;", -1, {"get_script 1"}},
    {"gosub", "B1 J x;", 0, {"get_script 1", "target 9 9"}},
    {"delay", "B2 D 200;", 0, {"get_script 2", "wait 200"}},
    {"restart", "B2 P3;", 0, {"get_script 2", "restart 3"}},
    {"halt", "B2 H;", 0, {"get_script 2", "stop 0 0"}},
};

INSTANTIATE_TEST_SUITE_P(Status, BusyTest, ::testing::ValuesIn(kBusyRows),
                         [](const ::testing::TestParamInfo<BusyRow>& info) {
                           return std::string(info.param.name);
                         });

// Shows the limits on arguments: H sends 0 0 whatever number follows it, A sends as many values as
// its count says and drops the third, and P300 is cut to 255. K20 makes no call itself but moves
// the following restart to device 20.
TEST_F(ExecutorTest, OtherStatementsCallTheirOperations) {
  EXPECT_EQ(run({"V2 140;", "P4;", "H 9;", "A3 2 1000 2000 3000;", "K20;", "P300;", "E"}),
            (Calls{"speed 2 140", "restart 4", "stop 0 0", "targets 3 n2: 1000 2000",
                   "restart 255 @20"}));
}

// Entry 0 keeps the zero it was created with, so a filling loop that started one entry too early
// would show here.
TEST_F(ExecutorTest, MultipleTargetsFillTheBufferFromEntryOne) {
  run({"A0 3 7 8 9;", "E"});
  EXPECT_EQ(fake_.buffer[0], 0);
  EXPECT_EQ(fake_.buffer[1], 7);
  EXPECT_EQ(fake_.buffer[2], 8);
  EXPECT_EQ(fake_.buffer[3], 9);
}

// The line asks for 30 values, 101 to 130, and 101 to 124 are sent. The yields follow the values
// taken, not those written: 2 steps and 24 items.
TEST_F(ExecutorTest, MoreThan24TargetsSendTheFirst24) {
  std::string line = "A0 30";
  std::string expected = "targets 0 n24:";
  for (int v = 1; v <= 30; ++v) {
    line += " " + std::to_string(100 + v);
    if (v <= 24) expected += " " + std::to_string(100 + v);
  }
  EXPECT_EQ(run({line + ";", "E"}), (Calls{expected}));
  EXPECT_EQ(fake_.yields, 2 + 24);
}

TEST_F(ExecutorTest, EndStopsBeforeLaterLines) {
  EXPECT_EQ(run({"M1 1;", "E", "M2 2;", "E"}), (Calls{"target 1 1"}));
}

// The index counts from 1. A label is a statement of its own with letter L, and E is reported too
// before the run ends.
TEST_F(ExecutorTest, TraceSeesEveryStatementInOrder) {
  compile({"M1 1;", ":a;", "E"});
  std::vector<std::string> seen;
  compiler_proc(*engine_, fake_, [&](int16_t index, const CompiledLine& line) {
    seen.push_back(std::to_string(index) + line.letter);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1M", "2L", "3E"}));
}

// The exception must reach the caller and the busy mark must still be taken back, or the engine
// would look as if it were running for good.
TEST_F(ExecutorTest, EngineIsIdleAgainWhenTheRuntimeThrows) {
  compile({"M1 1;", "E"});
  fake_.throw_on_target = true;
  EXPECT_THROW(compiler_proc(*engine_, fake_), std::runtime_error);
  EXPECT_TRUE(engine_->engine_idle);
}

// Yield 3 comes before step 2, and by then the new program has a single line. The run must notice
// that step 2 no longer exists rather than use an old record.
TEST_F(ExecutorTest, ProgramReplacedByAShorterOneDuringAYieldEndsCleanly) {
  compile({"M1 1;", "M2 2;", "M3 3;", "M4 4;", "E"});
  fake_.on_yield = [&](int n) {
    if (n != 3) return;
    engine_->source_line_count = 1;
    engine_->source_lines[1] = "E";
    compiler_parse(*engine_, 12);
    ASSERT_EQ(engine_->compiled_count, 1);
  };
  EXPECT_EQ(run_again(), (Calls{"target 1 1"}));
}

// The position within the step is kept while its record is replaced. One pair is done, so the step
// goes on with the second pair of the new line, 8 8, and 7 7 is never sent.
TEST_F(ExecutorTest, ProgramReplacedByALongerOneDuringAStepFinishesTheStepFromTheNewRecord) {
  compile({"M1 1 2 2 3 3;", "E"});
  fake_.on_yield = [&](int n) {
    if (n != 2) return;  // the yield after the first pair
    std::vector<std::string> lines(kMaxSourceLines, "F;");
    lines.front() = "M7 7 8 8 9 9;";
    lines.back() = "E";
    engine_->source_line_count = kMaxSourceLines;
    for (std::size_t i = 0; i < lines.size(); ++i) engine_->source_lines[i + 1] = lines[i];
    compiler_parse(*engine_, 12);
    ASSERT_TRUE(engine_->compile_ok);
  };
  // The compile moved the program to make room for it; the running step reads line 1 of the
  // new program from then on, and the run goes on with line 2 of that program.
  EXPECT_EQ(run_again(), (Calls{"target 1 1", "target 8 8", "target 9 9"}));
  EXPECT_EQ(engine_->program_counter, kMaxCompiledLines + 1);
}

// The program has no jumps, so the values found afterwards are those the start of the run left.
// The countdown stays at 4 because the start does not touch it.
TEST_F(ExecutorTest, RunStartResetsJumpStateButNotTheCountdown) {
  compile({"M1 1;", "E"});
  engine_->last_goto_target = 7;
  engine_->gosub_depth = 30;
  engine_->goto_countdown = 4;
  run_again();
  EXPECT_EQ(engine_->last_goto_target, 0);
  EXPECT_EQ(engine_->gosub_depth, 0);
  EXPECT_EQ(engine_->goto_countdown, 4);
}

}  // namespace
}  // namespace tessivo
