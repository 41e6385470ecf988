// The emulator's protocol model without a terminal: parsing, device filtering, replies and
// motion over a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim/MaestroModel.h"

namespace tessivo::sim {
namespace {

using std::chrono::milliseconds;

// Feeds hand-built Maestro serial frames to a MaestroLine and checks the reply strings, the hex
// frame log and the state of single controllers. A receive call can carry a time point, which the
// tests compute from one fixed start, so ramps of several seconds are checked without waiting.
// Commands carry values as two 7-bit bytes, low first, while positions and errors come back as
// full 8-bit bytes. Fixture tests follow one behaviour through a series of frames; parameterised
// tables cover parsing, motion, errors and going home. A line keeps its state between calls, so
// the order of the frames within a test matters.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  // Appending one value at a time keeps zero bytes, which a string built from a plain literal
  // would stop at.
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}

class MaestroLineTest : public ::testing::Test {
 protected:
  // Must be declared before line: members are initialised in this order, and line is built from
  // t0.
  Clock::time_point t0 = Clock::now();
  MaestroLine line{{12, 13}, t0};

  // The time counts from t0, not from the previous call, so a call that leaves it out acts at t0
  // itself.
  std::string send(std::initializer_list<int> values, milliseconds at = milliseconds(0)) {
    return line.receive(bytes(values), t0 + at);
  }
  // Asks with a Get Position frame, as a client would, so the test also covers the encoding of the
  // reply.
  int position(int channel, milliseconds at) {
    const std::string reply = send({0xAA, 12, 0x10, channel}, at);
    EXPECT_EQ(reply.size(), 2u);
    // EXPECT_EQ does not end the function; this return keeps the indexing below within the reply.
    if (reply.size() != 2) return -1;
    // The casts stop a byte above 0x7F from being sign-extended where char is signed: 5000 arrives
    // as 0x88 0x13, and 0x88 would otherwise turn the sum negative.
    return static_cast<uint8_t>(reply[0]) | (static_cast<uint8_t>(reply[1]) << 8);
  }
};

struct FrameCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string input;
  // Complete frames in order of arrival, including those for controllers that are not on the line.
  std::vector<std::string> logged;
  std::string reply;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the raw
// bytes of the row.
void PrintTo(const FrameCase& row, std::ostream* os) { *os << row.name; }

class MaestroLineFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(MaestroLineFrames, LogsAndAnswers) {
  const FrameCase& c = GetParam();
  MaestroLine line({12, 13});
  // Gives Get Position on channel 5 a known answer: 6000 is 0x1770, so 0x70 0x17 on either
  // controller.
  line.set_input(5, 6000);
  EXPECT_EQ(line.receive(c.input), c.reply);
  EXPECT_EQ(line.frame_log(), c.logged);
}

// A frame's length must be known even when it is for another controller: Multiple Targets for 14
// with a count of 2 has 2 + 2 x 2 = 6 data bytes, and skipping fewer would spoil the frame for 12
// behind it. A new 0xAA abandons the frame in progress, which then never reaches the log. In the
// last row the four zero bytes are one for the moving state, two for the errors and one for the
// script of 13, which runs after the restart.
INSTANTIATE_TEST_SUITE_P(
    Parser, MaestroLineFrames,
    ::testing::Values(
        FrameCase{"SetTarget", bytes({0xAA, 12, 0x04, 3, 0x70, 0x2E}), {"AA 0C 04 03 70 2E"}, ""},
        FrameCase{"TerminatorsDropped",
                  bytes({0xAA, 12, 0x04, 3, 0x70, 0x2E, 0x0D, 0x0A, 0xAA, 12, 0x24, 0x0D}),
                  {"AA 0C 04 03 70 2E", "AA 0C 24"},
                  ""},
        FrameCase{"StrayBytesBeforeFrame",
                  bytes({0x00, 0x7F, 0x0D, 0xFF, 0xAA, 12, 0x2E}),
                  {"AA 0C 2E"},
                  bytes({0x01})},
        FrameCase{"InterruptedFrameStartsOver",
                  bytes({0xAA, 12, 0x04, 3, 0xAA, 12, 0x10, 5}),
                  {"AA 0C 10 05"},
                  bytes({0x70, 0x17})},
        FrameCase{"HighByteInsideFrameDropsIt", bytes({0xAA, 12, 0x04, 3, 0x90, 0x10, 5}), {}, ""},
        FrameCase{"UnknownCommandDropped",
                  bytes({0xAA, 12, 0x55, 0xAA, 12, 0x2E}),
                  {"AA 0C 2E"},
                  bytes({0x01})},
        FrameCase{"OtherDeviceIgnoredButLogged", bytes({0xAA, 14, 0x10, 5}), {"AA 0E 10 05"}, ""},
        FrameCase{"SecondDeviceAnswers",
                  bytes({0xAA, 13, 0x10, 5}),
                  {"AA 0D 10 05"},
                  bytes({0x70, 0x17})},
        FrameCase{"OtherDeviceMultipleTargetsSkippedWhole",
                  bytes({0xAA, 14, 0x1F, 2, 0, 0x20, 0x1F, 0x70, 0x2E, 0xAA, 12, 0x2E}),
                  {"AA 0E 1F 02 00 20 1F 70 2E", "AA 0C 2E"},
                  bytes({0x01})},
        FrameCase{"SplitAcrossCalls", bytes({0xAA, 12, 0x10}), {}, ""},
        FrameCase{"OwnCommandsLoggedAndAnswered",
                  bytes({0xAA, 12, 0x09, 3,    0x05, 0x00, 0xAA, 12,   0x13, 0xAA, 12, 0x21,
                         0xAA, 12, 0x22, 0xAA, 13,   0x28, 2,    0x10, 0x01, 0xAA, 13, 0x2E}),
                  {"AA 0C 09 03 05 00", "AA 0C 13", "AA 0C 21", "AA 0C 22", "AA 0D 28 02 10 01",
                   "AA 0D 2E"},
                  bytes({0x00, 0x00, 0x00, 0x00})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaestroLineTest, FrameSplitOverSeveralReadsCompletes) {
  line.set_input(2, 0x1234);
  // An unfinished frame gives no reply, and its bytes wait in the line for the next call; only the
  // channel number completes the request.
  EXPECT_EQ(send({0xAA, 12}), "");
  EXPECT_EQ(send({0x10}), "");
  EXPECT_EQ(send({2}), bytes({0x34, 0x12}));
}

TEST_F(MaestroLineTest, TargetWithoutSpeedLimitIsReachedAtOnce) {
  // The data bytes join as 0x70 + 0x2E x 128 = 112 + 5888.
  send({0xAA, 12, 0x04, 3, 0x70, 0x2E});  // 6000
  EXPECT_EQ(position(3, milliseconds(0)), 6000);
  // The moving state is already 0 at the same instant, since nothing is left to travel.
  EXPECT_EQ(send({0xAA, 12, 0x13}), bytes({0}));
}

TEST_F(MaestroLineTest, SpeedLimitMovesTowardsTheTargetOverTime) {
  send({0xAA, 12, 0x04, 0, 0x20, 0x1F});  // 4000: first target of an off servo, at once
  send({0xAA, 12, 0x07, 0, 0x14, 0x00});  // 20 quarter-us per 10 ms
  send({0xAA, 12, 0x04, 0, 0x40, 0x3E});  // 8000
  EXPECT_EQ(position(0, milliseconds(0)), 4000);
  // Moving is reported from the moment the target differs, before the first step has changed the
  // position.
  EXPECT_EQ(send({0xAA, 12, 0x13}, milliseconds(0)), bytes({1}));
  EXPECT_EQ(position(0, milliseconds(500)), 5000);  // 50 ticks x 20
  EXPECT_EQ(position(0, milliseconds(1000)), 6000);
  // 4000 quarter-us at 20 a step take 200 steps, so the servo has been there since 2000 ms.
  EXPECT_EQ(position(0, milliseconds(2500)), 8000);  // stops at the target
  EXPECT_EQ(send({0xAA, 12, 0x13}, milliseconds(2500)), bytes({0}));
}

TEST_F(MaestroLineTest, AccelerationRampsUpAndStopsAtTheTarget) {
  send({0xAA, 12, 0x04, 1, 0x20, 0x1F});  // 4000
  send({0xAA, 12, 0x09, 1, 0x08, 0x00});  // +1 per tick per tick
  send({0xAA, 12, 0x04, 1, 0x40, 0x3E});  // 8000
  const int early = position(1, milliseconds(100));
  EXPECT_GT(early, 4000);
  // The bound is loose on purpose of the check: any ramp near 4055 passes, while a jump to 8000
  // does not.
  EXPECT_LT(early, 4100);  // 1+2+..+10 = 55
  // About 63 steps up and 63 down cover 4000 quarter-us, some 1.3 s, so by now the servo has long
  // stopped.
  EXPECT_EQ(position(1, milliseconds(5000)), 8000);
}

TEST_F(MaestroLineTest, MultipleTargetsSetConsecutiveChannels) {
  // The count comes first, then the first channel, then one pair of bytes for each channel: 4, 5
  // and 6 get 4000, 6000 and 8000.
  send({0xAA, 12, 0x1F, 3, 4, 0x20, 0x1F, 0x70, 0x2E, 0x40, 0x3E});
  EXPECT_EQ(position(4, milliseconds(0)), 4000);
  EXPECT_EQ(position(5, milliseconds(0)), 6000);
  EXPECT_EQ(position(6, milliseconds(0)), 8000);
}

TEST_F(MaestroLineTest, InputChannelAnswersItsReadingAndIgnoresTargets) {
  // Setting a reading makes the channel an input, so the target of 6000 below must leave 512 in
  // place.
  line.set_input(7, 512);
  send({0xAA, 12, 0x04, 7, 0x70, 0x2E});
  EXPECT_EQ(position(7, milliseconds(0)), 512);
}

TEST_F(MaestroLineTest, ScriptStatusFollowsStopAndRestart) {
  // The answer is 1 for a stopped script and 0 for a running one, the reverse of script_running().
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({1}));
  // Restart at subroutine 2, without a parameter; the script runs from here until the stop command
  // 0x24.
  send({0xAA, 12, 0x27, 2});
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({0}));
  EXPECT_EQ(line.device(12)->last_subroutine(), 2);
  send({0xAA, 12, 0x24});
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({1}));
  send({0xAA, 12, 0x28, 3, 0x10, 0x01});
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({0}));
  EXPECT_EQ(line.device(12)->last_subroutine(), 3);
  // The parameter is 14 bits in two 7-bit bytes: 0x10 + 0x01 x 128 = 0x90, not 0x0110.
  EXPECT_EQ(line.device(12)->last_parameter(), 0x90);
  // All commands above were addressed to 12, so the script of 13 must still be stopped.
  EXPECT_TRUE(line.device(13) != nullptr && !line.device(13)->script_running());
}

TEST_F(MaestroLineTest, GoHomeSendsServosHome) {
  line.set_home(2, 6000);
  // Moves the servo to 4000 first, so that the 6000 read below can only come from Go Home.
  send({0xAA, 12, 0x04, 2, 0x20, 0x1F});
  send({0xAA, 12, 0x22});
  EXPECT_EQ(position(2, milliseconds(0)), 6000);
}

TEST_F(MaestroLineTest, GetErrorsReportsProtocolErrorsOnceAndClears) {
  // 0x90 has its high bit set where a data byte is due, which breaks off the frame.
  send({0xAA, 12, 0x04, 3, 0x90});  // broken frame addressed to 12
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({kErrorSerialProtocol, 0}));
  // Reading the errors clears them, so the second request finds none.
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({0, 0}));
}

TEST_F(MaestroLineTest, ChannelOutOfRangeIsAnErrorNotACrash) {
  send({0xAA, 12, 0x04, 30, 0x70, 0x2E});
  // A request for a channel that does not exist gets no bytes at all, so a client waiting for two
  // would time out.
  EXPECT_EQ(send({0xAA, 12, 0x10, 30}), "");
  // Three targets from channel 22 would reach 24, one past the last channel, 23.
  send({0xAA, 12, 0x1F, 3, 22, 0, 0, 0, 0, 0, 0});
  // Three bad frames set the same bit, so one reading reports and clears them together.
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({kErrorSerialProtocol, 0}));
}

// A move from [from] to [to] (quarter-us) under [speed] and [acceleration], started at 3 ms so
// that the steps count from the move, not from the line's clock. The numbers follow from the
// units step by step: at acceleration A the velocity grows by A/8 quarter-us per step.
struct MotionCase {
  const char* name;
  int from;
  int to;
  // In quarter-us per step of 10 ms; 0 means no speed limit.
  int speed;
  // 0 means no ramp: the servo runs at its speed limit from the first step.
  int acceleration;
  // Must not be empty, as the test reads its last entry; the times rise and lie before arrival_ms
  // - 1, because one line is asked for them in turn.
  std::vector<std::pair<int, int>> along;  // (ms after the move started, position)
  // The first millisecond at which the servo stands on its target, so a multiple of 10; one
  // millisecond earlier the last step is still due.
  int arrival_ms;
};

void PrintTo(const MotionCase& row, std::ostream* os) { *os << row.name; }

class MaestroMotion : public ::testing::TestWithParam<MotionCase> {
 protected:
  // If steps fell on the line's own clock, the first would come 7 ms into the move, and Speed20
  // would read 4020 instead of 4000 at 9 ms.
  static constexpr milliseconds kStart{3};
  Clock::time_point t0 = Clock::now();

  // A line with channel 1 of controller 12 on its way from the case's [from] to [to].
  MaestroLine started() const {
    const MotionCase& c = GetParam();
    MaestroLine line({12}, t0);
    // The servo is off, so this first target is reached at once. Without it the move to [to] would
    // be the first one and would jump there, past all limits.
    line.receive(set(0x04, c.from), t0);
    line.receive(set(0x07, c.speed), t0);
    line.receive(set(0x09, c.acceleration), t0);
    // Sent last, when both limits are in force, and 3 ms later than the set-up.
    line.receive(set(0x04, c.to), t0 + kStart);
    return line;
  }
  // Target, speed and acceleration share this frame layout. 4400 splits into 4400 & 0x7F = 0x30
  // and 4400 >> 7 = 0x22; values above 16383 would not fit in two 7-bit bytes.
  static std::string set(int command, int value) {
    return bytes({0xAA, 12, command, 1, value & 0x7F, value >> 7});
  }
  // Here ms counts from the start of the move, which is kStart after t0.
  int position(MaestroLine& line, int ms) const {
    const std::string reply =
        line.receive(bytes({0xAA, 12, 0x10, 1}), t0 + kStart + milliseconds(ms));
    EXPECT_EQ(reply.size(), 2u);
    return reply.size() != 2
               ? -1
               : static_cast<uint8_t>(reply[0]) | (static_cast<uint8_t>(reply[1]) << 8);
  }
  // Returns the raw reply, one byte of 1 or 0, for comparison with bytes().
  std::string moving(MaestroLine& line, int ms) const {
    return line.receive(bytes({0xAA, 12, 0x13}), t0 + kStart + milliseconds(ms));
  }
};

TEST_P(MaestroMotion, FollowsTheLimitsStepByStep) {
  const MotionCase& c = GetParam();
  MaestroLine line = started();
  EXPECT_EQ(position(line, 0), c.from);
  // The servo has not left its start yet but already counts as moving.
  EXPECT_EQ(moving(line, 0), bytes({1}));
  for (const auto& [ms, expected] : c.along) EXPECT_EQ(position(line, ms), expected) << ms << " ms";
  EXPECT_EQ(moving(line, c.arrival_ms - 1), bytes({1}));
  // Together with the checks below this pins the arrival to one millisecond: not there just
  // before, there and at rest on it.
  EXPECT_NE(position(line, c.arrival_ms - 1), c.to);
  EXPECT_EQ(moving(line, c.arrival_ms), bytes({0}));
  EXPECT_EQ(position(line, c.arrival_ms), c.to);
  // Ten seconds later the servo must neither have overshot nor drifted.
  EXPECT_EQ(position(line, c.arrival_ms + 10000), c.to);
  // A velocity left over here would carry into the next move, which has to start from rest.
  EXPECT_EQ(line.device(12)->channel(1).velocity, 0);
  // Positions follow from the time alone: a line asked only once answers the same.
  MaestroLine untouched = started();
  EXPECT_EQ(position(untouched, c.along.back().first), c.along.back().second);
}

// Half steps show in the last row: acceleration 4 adds 4/8 = 0.5 a step, so after five steps the
// servo has gone 0.5 x 15 = 7.5 and reads 5993. In Acceleration8 the sum 1 + ... + 20 gives 210 at
// 200 ms, then 19 + ... + 1 gives the other 190, which makes 39 steps or 390 ms. At 380 ms just
// the last step of 1 is missing, hence 4399.
INSTANTIATE_TEST_SUITE_P(
    Limits, MaestroMotion,
    ::testing::Values(
        // 20 quarter-us a step: 4000 quarter-us in 200 steps.
        MotionCase{
            "Speed20", 4000, 8000, 20, 0, {{9, 4000}, {10, 4020}, {500, 5000}, {1990, 7980}}, 2000},
        // 1000 us at speed 140: 4000 / 140 = 28.6, so the 29th step arrives.
        MotionCase{"Speed140Over1000us", 4000, 8000, 140, 0, {{10, 4140}, {280, 7920}}, 290},
        // 1/8 + 2/8 + ... : up by one quarter-us per step per step for 20 steps, down for 19.
        MotionCase{"Acceleration8",
                   4000,
                   4400,
                   0,
                   8,
                   {{10, 4001},
                    {20, 4003},
                    {30, 4006},
                    {100, 4055},
                    {200, 4210},
                    {210, 4229},
                    {380, 4399}},
                   390},
        // 1000 us at acceleration 1: 2 x sqrt(32000) = 357.8 steps, so about 3.6 s.
        MotionCase{"Acceleration1Over1000us", 4000, 8000, 0, 1, {{1000, 4631}}, 3570},
        // Downwards, up to the speed limit of 10 in 20 steps (105 quarter-us), 180 steps at 10,
        // then 19 steps down (95 quarter-us).
        MotionCase{"SpeedAndAcceleration",
                   6000,
                   4000,
                   10,
                   4,
                   {{50, 5993}, {190, 5905}, {200, 5895}, {210, 5885}, {1000, 5095}, {2000, 4095}},
                   2190}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaestroLineTest, NewTargetOnTheWayKeepsTheStepTimes) {
  send({0xAA, 12, 0x04, 0, 0x20, 0x1F});                    // 4000
  send({0xAA, 12, 0x07, 0, 0x14, 0x00});                    // 20 per step
  send({0xAA, 12, 0x04, 0, 0x40, 0x3E});                    // 8000
  send({0xAA, 12, 0x04, 0, 0x30, 0x36}, milliseconds(55));  // 7000, between two steps
  // Five steps of 20 were made by 50 ms; the target sent at 55 ms adds none of its own.
  EXPECT_EQ(position(0, milliseconds(59)), 4100);
  // The sixth step falls at 60 ms, on the times set by the first move. Had the new target
  // restarted the count, it would come at 65 ms.
  EXPECT_EQ(position(0, milliseconds(60)), 4120);
  send({0xAA, 12, 0x04, 0, 0x20, 0x1F}, milliseconds(65));  // back to 4000
  // Turning back at 65 ms keeps the same times too, and without an acceleration limit the full 20
  // a step applies at once: 4120 - 20.
  EXPECT_EQ(position(0, milliseconds(70)), 4100);
  // Five more steps of 20 lead from 4100 to 4000.
  EXPECT_EQ(position(0, milliseconds(120)), 4000);
  EXPECT_EQ(send({0xAA, 12, 0x13}, milliseconds(120)), bytes({0}));
}

// A servo that is off has no position to ramp from: its first target is reached at once,
// whatever limits it has; the next one follows them.
TEST_F(MaestroLineTest, AServoThatIsOffJumpsToItsFirstTargetUnderAnyLimit) {
  // The limits go in before any target, so the jump below cannot be put down to their absence.
  send({0xAA, 12, 0x07, 0, 0x14, 0x00});  // channel 0: 20 quarter-us per 10 ms
  send({0xAA, 12, 0x09, 1, 0x08, 0x00});  // channel 1: acceleration 8
  send({0xAA, 12, 0x04, 0, 0x20, 0x1F});  // 4000
  send({0xAA, 12, 0x04, 1, 0x20, 0x1F});
  EXPECT_EQ(position(0, milliseconds(0)), 4000);
  EXPECT_EQ(position(1, milliseconds(0)), 4000);
  // Both servos jumped, so none is on its way.
  EXPECT_EQ(send({0xAA, 12, 0x13}), bytes({0}));
  send({0xAA, 12, 0x04, 0, 0x40, 0x1F});  // 4032
  EXPECT_EQ(position(0, milliseconds(10)), 4020);
  // Only 12 quarter-us are left, less than a full step of 20, so the step is cut short at the
  // target.
  EXPECT_EQ(position(0, milliseconds(20)), 4032);
  // Target 0 turns it off again: the next target is a first one.
  send({0xAA, 12, 0x04, 0, 0x00, 0x00}, milliseconds(30));
  send({0xAA, 12, 0x04, 0, 0x40, 0x3E}, milliseconds(30));  // 8000
  // Under the limit the servo would need about 200 steps from 4032; reading 8000 in the same
  // instant shows that it was off.
  EXPECT_EQ(position(0, milliseconds(30)), 8000);
}

// Under an acceleration limit a servo that turns back stops first: it starts the other way
// from rest, one step of acceleration at a time.
TEST_F(MaestroLineTest, AServoTurningBackUnderAnAccelerationLimitStartsAgainFromRest) {
  send({0xAA, 12, 0x09, 1, 0x08, 0x00});  // +1 quarter-us per step per step
  send({0xAA, 12, 0x04, 1, 0x20, 0x1F});  // 4000, at once
  send({0xAA, 12, 0x04, 1, 0x30, 0x22});  // 4400
  EXPECT_EQ(position(1, milliseconds(100)), 4055);  // 1 + 2 + ... + 10
  // Ten steps of +1 give 10 quarter-us per step. The position request before it has brought the
  // channel up to 100 ms.
  EXPECT_EQ(line.device(12)->channel(1).velocity, 10);
  send({0xAA, 12, 0x04, 1, 0x20, 0x1F}, milliseconds(100));  // back to 4000
  // From here the way back goes 1, 2 and 3 quarter-us: 4055, 4054, 4052, 4049. With the old
  // velocity of 10 kept, the servo would first run on past 4055.
  EXPECT_EQ(position(1, milliseconds(110)), 4054);
  EXPECT_EQ(position(1, milliseconds(120)), 4052);
  EXPECT_EQ(position(1, milliseconds(130)), 4049);
  EXPECT_EQ(position(1, milliseconds(5000)), 4000);
}

TEST_F(MaestroLineTest, MovingStateIsPerDeviceAndIgnoresInputs) {
  line.set_input(9, 100);
  send({0xAA, 13, 0x04, 0, 0x20, 0x1F});
  // At 1 quarter-us a step the 4000 to the target take 40 s, so 13 is certainly moving at 500 ms.
  send({0xAA, 13, 0x07, 0, 0x01, 0x00});
  send({0xAA, 13, 0x04, 0, 0x40, 0x3E});
  // The target 8000 differs from the reading 100, yet an input has nothing to move and must not
  // make 12 report movement.
  send({0xAA, 12, 0x04, 9, 0x40, 0x3E});
  EXPECT_EQ(send({0xAA, 13, 0x13}, milliseconds(500)), bytes({1}));
  EXPECT_EQ(send({0xAA, 12, 0x13}, milliseconds(500)), bytes({0}));
}

// Bytes fed to a line of controllers 12 and 13, and whether each then reports a protocol error.
struct ErrorCase {
  const char* name;
  std::string input;
  // The two flags are apart because an error may belong to one controller or, without a device
  // number, to both.
  bool error12;
  bool error13;
};

void PrintTo(const ErrorCase& row, std::ostream* os) { *os << row.name; }

class MaestroLineErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MaestroLineErrors, RaisedAndClearedByReading) {
  const ErrorCase& c = GetParam();
  MaestroLine line({12, 13});
  line.receive(c.input);
  const std::string raised = bytes({kErrorSerialProtocol, 0});
  const std::string clear = bytes({0, 0});
  // Reading clears only the controller that is asked: the error of 13 must survive this request.
  EXPECT_EQ(line.receive(bytes({0xAA, 12, 0x21})), c.error12 ? raised : clear);
  EXPECT_EQ(line.receive(bytes({0xAA, 13, 0x21})), c.error13 ? raised : clear);
  // Two requests in one call give both replies joined in the order of the frames.
  EXPECT_EQ(line.receive(bytes({0xAA, 12, 0x21, 0xAA, 13, 0x21})), clear + clear);
}

// An error inside an addressed frame is charged to its controller alone, and the data bytes left
// behind it are passed over: 0x01 0x02 after the unknown command raise nothing for 13.
// OtherDeviceBrokenFrames ends with an open frame for 14, so the first Get Errors request cuts it
// off, and that is charged to 14 as well. The known compact command 0x84 takes its three data
// bytes with it; otherwise the 3 would count as a stray byte for both.
INSTANTIATE_TEST_SUITE_P(
    Frames, MaestroLineErrors,
    ::testing::Values(
        ErrorCase{"GoodFrames", bytes({0xAA, 12, 0x04, 3, 0x70, 0x2E, 0xAA, 13, 0x2E}), false,
                  false},
        // No device number: every controller on the line takes these.
        ErrorCase{"DataByteWhereACommandMustStart", bytes({0x05}), true, true},
        ErrorCase{"DataBytesAfterACompleteFrame", bytes({0xAA, 12, 0x24, 0x0D, 0x0A}), true, true},
        ErrorCase{"UnknownCompactCommand", bytes({0xFF}), true, true},
        ErrorCase{"DeviceNumberOutOfRange", bytes({0xAA, 0x8C, 0x10, 0x05}), true, true},
        ErrorCase{"StartWhereTheDeviceIsDue", bytes({0xAA, 0xAA, 13, 0x2E}), true, true},
        // Addressed: only that controller.
        ErrorCase{"UnknownCommand", bytes({0xAA, 12, 0x55, 0x01, 0x02}), true, false},
        ErrorCase{"CommandByteWhereTheCommandIsDue", bytes({0xAA, 13, 0x84, 3}), false, true},
        ErrorCase{"CommandByteWhereDataIsDue", bytes({0xAA, 12, 0x04, 3, 0x90, 0x10}), true, false},
        ErrorCase{"FrameCutByANewStart", bytes({0xAA, 13, 0x04, 3, 0xAA, 12, 0x2E}), false, true},
        ErrorCase{"ChannelOutOfRange", bytes({0xAA, 12, 0x10, 24}), true, false},
        ErrorCase{"MultipleTargetsPastTheLastChannel",
                  bytes({0xAA, 13, 0x1F, 2, 23, 0x70, 0x2E, 0x70, 0x2E}), false, true},
        // Another controller's frames, broken or not, and compact commands raise nothing here.
        ErrorCase{"OtherDeviceFrames",
                  bytes({0xAA, 14, 0x04, 30, 0x70, 0x2E, 0xAA, 14, 0x21, 0xAA, 14, 0x22}), false,
                  false},
        ErrorCase{"OtherDeviceBrokenFrames",
                  bytes({0xAA, 14, 0x55, 0x01, 0x02, 0xAA, 14, 0x04, 0x90, 0x10, 0x05, 0xAA, 14}),
                  false, false},
        ErrorCase{"KnownCompactCommandPassedOver", bytes({0x84, 3, 0x70, 0x2E}), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaestroLineTest, GetErrorsAnswersTheLowByteFirst) {
  // Bit 8 lies in the high byte, so the sum 0x0110 tells the byte order and shows that both bytes
  // are sent.
  line.device(12)->add_error(static_cast<uint16_t>(1u << 8 | kErrorSerialProtocol));
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({0x10, 0x01}));
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({0x00, 0x00}));
}

// What sends the servos of controller 12 home.
struct HomeCase {
  const char* name;
  std::string trigger;
  bool goes_home;
};

void PrintTo(const HomeCase& row, std::ostream* os) { *os << row.name; }

class MaestroGoHome : public ::testing::TestWithParam<HomeCase> {};

TEST_P(MaestroGoHome, EachChannelToItsOwnHome) {
  const Clock::time_point t0 = Clock::now();
  MaestroLine line({12}, t0);
  // Returns -1 for a reply of the wrong length, a value that no expectation below accepts.
  auto position = [&](int channel, milliseconds at) {
    const std::string r = line.receive(bytes({0xAA, 12, 0x10, channel}), t0 + at);
    return r.size() == 2 ? static_cast<uint8_t>(r[0]) | (static_cast<uint8_t>(r[1]) << 8) : -1;
  };
  // A reference into the line, so it shows what the frames below change.
  MaestroDevice& dev = *line.device(12);
  dev.set_home(0, 4000);
  dev.set_home(1, kHomeOff);
  dev.set_home(2, kHomeIgnore);  // channel 3 has none set: the factory's, off
  dev.set_home(4, 5000);         // under a speed limit of 20
  dev.set_input(5, 300);
  dev.set_home(5, 4000);  // an input: no servo to send home
  // Puts channels 0 to 4 at 6000 and then limits channel 4 to 20 a step. The five positions count
  // as first targets and are reached at once; channel 5 is an input and is left out.
  line.receive(bytes({0xAA, 12,   0x1F, 5,    0,    0x70, 0x2E, 0x70, 0x2E, 0x70, 0x2E,
                      0x70, 0x2E, 0x70, 0x2E, 0xAA, 12,   0x07, 4,    20,   0}),
               t0);
  line.receive(GetParam().trigger, t0);
  const bool home = GetParam().goes_home;
  EXPECT_EQ(position(0, milliseconds(0)), home ? 4000 : 6000);
  // A home of off stops the pulses, and a servo that is off reads 0.
  EXPECT_EQ(position(1, milliseconds(0)), home ? 0 : 6000);
  EXPECT_EQ(position(2, milliseconds(0)), 6000);
  EXPECT_EQ(position(3, milliseconds(0)), home ? 0 : 6000);
  EXPECT_EQ(dev.channel(3).target, home ? 0 : 6000);
  EXPECT_EQ(position(5, milliseconds(0)), 300);
  // Only channel 4 is still on its way home, from 6000 to 5000; the others have no limit and
  // arrived at once.
  EXPECT_EQ(line.receive(bytes({0xAA, 12, 0x13}), t0), bytes({home ? 1 : 0}));
  // Ten steps of 20 take 200 off 6000; the whole 1000 takes 50 steps, so 500 ms.
  EXPECT_EQ(position(4, milliseconds(100)), home ? 5800 : 6000);
  EXPECT_EQ(position(4, milliseconds(500)), home ? 5000 : 6000);
  EXPECT_EQ(dev.channel(4).target, home ? 5000 : 6000);
}

// An error on controller 12 has the same effect as Go Home, whether the frame was addressed to it
// or, like the lone 0x00, to nobody. Commands and broken frames for 13, which is not on this line,
// leave the servos alone.
INSTANTIATE_TEST_SUITE_P(
    Triggers, MaestroGoHome,
    ::testing::Values(HomeCase{"GoHome", bytes({0xAA, 12, 0x22}), true},
                      HomeCase{"ProtocolError", bytes({0xAA, 12, 0x55}), true},
                      HomeCase{"LineError", bytes({0x00}), true},
                      HomeCase{"ChannelOutOfRange", bytes({0xAA, 12, 0x04, 24, 0, 0}), true},
                      HomeCase{"OtherDeviceGoHome", bytes({0xAA, 13, 0x22}), false},
                      HomeCase{"OtherDeviceBrokenFrame", bytes({0xAA, 13, 0x55}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaestroLineTest, RestartWithParameterRecordsTheWholeParameter) {
  send({0xAA, 13, 0x28, 5, 0x7F, 0x7F});
  const MaestroDevice& dev = *line.device(13);
  EXPECT_TRUE(dev.script_running());
  EXPECT_EQ(dev.last_subroutine(), 5);
  // The largest parameter two 7-bit bytes can carry: 0x7F + 0x7F x 128 = 16383.
  EXPECT_EQ(dev.last_parameter(), 0x3FFF);
  EXPECT_EQ(send({0xAA, 13, 0x2E}), bytes({0}));
  // Two frames in one call: stop, then restart at subroutine 1 without a parameter, which must put
  // the old 0x3FFF back to 0.
  send({0xAA, 13, 0x24, 0xAA, 13, 0x27, 1});
  EXPECT_EQ(dev.last_subroutine(), 1);
  EXPECT_EQ(dev.last_parameter(), 0);
  EXPECT_FALSE(line.device(12)->script_running());
}

TEST_F(MaestroLineTest, AccelerationAbove255ActsAs255) {
  // Sends 16383; the limit is stored capped, not refused.
  send({0xAA, 12, 0x09, 0, 0x7F, 0x7F});
  EXPECT_EQ(line.device(12)->channel(0).acceleration, kMaxAcceleration);
}

TEST(MaestroDeviceExecute, ShortDataIsAnErrorNotAnOverrun) {
  MaestroDevice device(12);
  // Called directly, past the parser, which hands over complete frames; Get Position lacks its
  // channel here.
  EXPECT_EQ(device.execute(kCmdGetPosition, {}, Clock::now()), "");
  // A count of 3 needs 2 + 3 x 2 = 8 data bytes, but only four are given.
  EXPECT_EQ(device.execute(kCmdSetMultipleTargets, {3, 0, 1, 2}, Clock::now()), "");
  EXPECT_EQ(device.execute(0x55, {}, Clock::now()), "");
  EXPECT_EQ(device.errors(), kErrorSerialProtocol);
}

TEST(MaestroLineDevices, NumbersOutsideTheProtocolAreNotServed) {
  // A device number is a 7-bit data byte, so 200 and -1 cannot be addressed; they are left out
  // without spoiling the valid 5.
  MaestroLine line({200, -1, 5});
  EXPECT_EQ(line.device(200), nullptr);
  EXPECT_NE(line.device(5), nullptr);
}

}  // namespace
}  // namespace tessivo::sim
