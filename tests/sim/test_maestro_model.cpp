// The emulator's protocol model without a terminal: parsing, device filtering, replies and
// motion over a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim/MaestroModel.h"

namespace tessivo::sim {
namespace {

using std::chrono::milliseconds;

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}

class MaestroLineTest : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::now();
  MaestroLine line{{12, 13}, t0};

  std::string send(std::initializer_list<int> values, milliseconds at = milliseconds(0)) {
    return line.receive(bytes(values), t0 + at);
  }
  int position(int channel, milliseconds at) {
    const std::string reply = send({0xAA, 12, 0x10, channel}, at);
    EXPECT_EQ(reply.size(), 2u);
    if (reply.size() != 2) return -1;
    return static_cast<uint8_t>(reply[0]) | (static_cast<uint8_t>(reply[1]) << 8);
  }
};

struct FrameCase {
  const char* name;
  std::string input;
  std::vector<std::string> logged;
  std::string reply;
};

void PrintTo(const FrameCase& row, std::ostream* os) { *os << row.name; }

class MaestroLineFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(MaestroLineFrames, LogsAndAnswers) {
  const FrameCase& c = GetParam();
  MaestroLine line({12, 13});
  line.set_input(5, 6000);
  EXPECT_EQ(line.receive(c.input), c.reply);
  EXPECT_EQ(line.frame_log(), c.logged);
}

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
        FrameCase{"SplitAcrossCalls", bytes({0xAA, 12, 0x10}), {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaestroLineTest, FrameSplitOverSeveralReadsCompletes) {
  line.set_input(2, 0x1234);
  EXPECT_EQ(send({0xAA, 12}), "");
  EXPECT_EQ(send({0x10}), "");
  EXPECT_EQ(send({2}), bytes({0x34, 0x12}));
}

TEST_F(MaestroLineTest, TargetWithoutSpeedLimitIsReachedAtOnce) {
  send({0xAA, 12, 0x04, 3, 0x70, 0x2E});  // 6000
  EXPECT_EQ(position(3, milliseconds(0)), 6000);
  EXPECT_EQ(send({0xAA, 12, 0x13}), bytes({0}));
}

TEST_F(MaestroLineTest, SpeedLimitMovesTowardsTheTargetOverTime) {
  send({0xAA, 12, 0x04, 0, 0x20, 0x1F});  // 4000: first target of an off servo, at once
  send({0xAA, 12, 0x07, 0, 0x14, 0x00});  // 20 quarter-us per 10 ms
  send({0xAA, 12, 0x04, 0, 0x40, 0x3E});  // 8000
  EXPECT_EQ(position(0, milliseconds(0)), 4000);
  EXPECT_EQ(send({0xAA, 12, 0x13}, milliseconds(0)), bytes({1}));
  EXPECT_EQ(position(0, milliseconds(500)), 5000);  // 50 ticks x 20
  EXPECT_EQ(position(0, milliseconds(1000)), 6000);
  EXPECT_EQ(position(0, milliseconds(2500)), 8000);  // stops at the target
  EXPECT_EQ(send({0xAA, 12, 0x13}, milliseconds(2500)), bytes({0}));
}

TEST_F(MaestroLineTest, AccelerationRampsUpAndStopsAtTheTarget) {
  send({0xAA, 12, 0x04, 1, 0x20, 0x1F});  // 4000
  send({0xAA, 12, 0x09, 1, 0x08, 0x00});  // +1 per tick per tick
  send({0xAA, 12, 0x04, 1, 0x40, 0x3E});  // 8000
  const int early = position(1, milliseconds(100));
  EXPECT_GT(early, 4000);
  EXPECT_LT(early, 4100);  // 1+2+..+10 = 55
  EXPECT_EQ(position(1, milliseconds(5000)), 8000);
}

TEST_F(MaestroLineTest, MultipleTargetsSetConsecutiveChannels) {
  send({0xAA, 12, 0x1F, 3, 4, 0x20, 0x1F, 0x70, 0x2E, 0x40, 0x3E});
  EXPECT_EQ(position(4, milliseconds(0)), 4000);
  EXPECT_EQ(position(5, milliseconds(0)), 6000);
  EXPECT_EQ(position(6, milliseconds(0)), 8000);
}

TEST_F(MaestroLineTest, InputChannelAnswersItsReadingAndIgnoresTargets) {
  line.set_input(7, 512);
  send({0xAA, 12, 0x04, 7, 0x70, 0x2E});
  EXPECT_EQ(position(7, milliseconds(0)), 512);
}

TEST_F(MaestroLineTest, ScriptStatusFollowsStopAndRestart) {
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({1}));
  send({0xAA, 12, 0x27, 2});
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({0}));
  EXPECT_EQ(line.device(12)->last_subroutine(), 2);
  send({0xAA, 12, 0x24});
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({1}));
  send({0xAA, 12, 0x28, 3, 0x10, 0x01});
  EXPECT_EQ(send({0xAA, 12, 0x2E}), bytes({0}));
  EXPECT_EQ(line.device(12)->last_subroutine(), 3);
  EXPECT_EQ(line.device(12)->last_parameter(), 0x90);
  EXPECT_TRUE(line.device(13) != nullptr && !line.device(13)->script_running());
}

TEST_F(MaestroLineTest, GoHomeSendsServosHome) {
  send({0xAA, 12, 0x04, 2, 0x20, 0x1F});
  send({0xAA, 12, 0x22});
  EXPECT_EQ(position(2, milliseconds(0)), kDefaultHomeQuarterUs);
}

TEST_F(MaestroLineTest, GetErrorsReportsProtocolErrorsOnceAndClears) {
  send({0xAA, 12, 0x04, 3, 0x90});  // broken frame addressed to 12
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({kErrorSerialProtocol, 0}));
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({0, 0}));
}

TEST_F(MaestroLineTest, ChannelOutOfRangeIsAnErrorNotACrash) {
  send({0xAA, 12, 0x04, 30, 0x70, 0x2E});
  EXPECT_EQ(send({0xAA, 12, 0x10, 30}), "");
  send({0xAA, 12, 0x1F, 3, 22, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(send({0xAA, 12, 0x21}), bytes({kErrorSerialProtocol, 0}));
}

TEST(MaestroDeviceExecute, ShortDataIsAnErrorNotAnOverrun) {
  MaestroDevice device(12);
  EXPECT_EQ(device.execute(kCmdGetPosition, {}, Clock::now()), "");
  EXPECT_EQ(device.execute(kCmdSetMultipleTargets, {3, 0, 1, 2}, Clock::now()), "");
  EXPECT_EQ(device.execute(0x55, {}, Clock::now()), "");
  EXPECT_EQ(device.errors(), kErrorSerialProtocol);
}

TEST(MaestroLineDevices, NumbersOutsideTheProtocolAreNotServed) {
  MaestroLine line({200, -1, 5});
  EXPECT_EQ(line.device(200), nullptr);
  EXPECT_NE(line.device(5), nullptr);
}

}  // namespace
}  // namespace tessivo::sim
