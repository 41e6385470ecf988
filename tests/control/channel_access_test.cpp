// The core's channel-level access and the Maestro's own commands against the emulator on a
// real pseudo-terminal: frames, replies, type and range checks, and channel ranges that
// clamp a move whichever way it comes.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "base/ControlError.h"
#include "support/CoreOnEmulator.h"
#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

using testing::CoreOnEmulator;
using Frames = std::vector<std::string>;

class ChannelAccess : public ::testing::Test {
 protected:
  // Opened by each test: one checks what goes out as the port opens.
  CoreOnEmulator on_{{.devices = {12, 13},
                      .readings = {{12, 4, 321}},
                      .channel_types = {{4, kChannelSensor},   // a sensor on port 4
                                        {5, kChannelSwitch}},  // a switch on port 5
                      .before_open = [](ControlCore& core) { core.setactivator(900); },
                      .open_port = false}};

  ControlCore& core() { return on_.core(); }
  sim::MaestroSim& sim() { return on_.sim(); }
  void open() { on_.open(); }
  Frames frames_after(const std::function<void()>& action) {
    sim().clear_frame_log();
    action();
    QTest::qWait(20);
    return sim().frame_log();
  }
  // The frames [action] puts on the line, waiting until the emulator logged [count] of them.
  Frames frames_of(const std::function<void()>& action, std::size_t count) {
    sim().clear_frame_log();
    action();
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim().frame_log().size() >= count; }, 10000));
    return sim().frame_log();
  }
};

TEST_F(ChannelAccess, EachCommandSendsItsFrameAndReadsItsReply) {
  open();
  EXPECT_EQ(frames_after([&] { core().moveChannel(3, 1500); }), Frames{"AA 0C 04 03 70 2E"});
  EXPECT_EQ(frames_after([&] { core().setChannelSpeed(3, 140); }), Frames{"AA 0C 07 03 0C 01"});
  EXPECT_EQ(frames_after([&] { core().setChannelAcceleration(3, 5); }),
            Frames{"AA 0C 09 03 05 00"});
  EXPECT_EQ(frames_after([&] { core().setSwitch(5, true); }), Frames{"AA 0C 04 05 20 38"});
  EXPECT_EQ(frames_after([&] { core().goHome(13); }), Frames{"AA 0D 22"});
  EXPECT_EQ(frames_after([&] { core().restartScriptWithParameter(12, 2, 1000); }),
            Frames{"AA 0C 28 02 68 07"});
  EXPECT_EQ(sim().script_parameter(12), 1000);
  EXPECT_EQ(core().sensorValue(4), 321);
  EXPECT_EQ(core().channelPosition(3), 1500.0);
  EXPECT_EQ(core().movingState(12), 0);
  EXPECT_EQ(core().maestroErrors(12), 0);
  EXPECT_EQ(core().movingState(14), -1);  // no such controller on the line
  EXPECT_EQ(core().maestroErrors(14), -1);
}

TEST_F(ChannelAccess, AMoveUnderASpeedLimitIsSeenMovingUntilItArrives) {
  open();
  core().moveChannel(3, 1000);
  core().setChannelSpeed(3, 100);  // 25 us per 10 ms: 1000 us take 0.4 s
  core().moveChannel(3, 2000);
  EXPECT_EQ(core().movingState(12), 1);
  QTest::qWait(100);
  const double on_the_way = core().channelPosition(3);
  EXPECT_GT(on_the_way, 1000.0);
  EXPECT_LT(on_the_way, 2000.0);
  QElapsedTimer waited;
  waited.start();
  while (core().movingState(12) == 1 && waited.elapsed() < 5000) QTest::qWait(20);
  EXPECT_EQ(core().movingState(12), 0);
  EXPECT_EQ(core().channelPosition(3), 2000.0);
}

TEST_F(ChannelAccess, ErrorsAreNamedAndReadingClearsThem) {
  open();
  core().invoke("MscommOutput", {QString("\x05")});  // a data byte where a command must start
  QTest::qWait(20);
  const int bits = core().maestroErrors(12);
  ASSERT_GT(bits, 0);
  EXPECT_TRUE(ControlCore::maestroErrorNames(bits).contains("serial protocol error"));
  EXPECT_EQ(core().maestroErrors(12), 0);
  EXPECT_EQ(ControlCore::maestroErrorNames(0x101),
            (QStringList{"serial signal error", "script program counter error"}));
  EXPECT_TRUE(ControlCore::maestroErrorNames(-1).isEmpty());
}

TEST_F(ChannelAccess, WrongChannelsTypesAndValuesAreRefused) {
  open();
  const std::vector<std::function<void()>> refused = {
      [&] { core().moveChannel(24, 1500); },
      [&] { core().moveChannel(-1, 1500); },
      [&] { core().moveChannel(4, 1500); },  // a sensor
      [&] { core().channelPosition(5); },    // a switch: a read would turn it off
      [&] { core().sensorValue(3); },        // a servo: a sensor read would move it
      [&] { core().setSwitch(3, true); },
      [&] { core().setChannelSpeed(3, -1); },
      [&] { core().setChannelSpeed(3, 16384); },
      [&] { core().setChannelAcceleration(3, 256); },
      [&] { core().goHome(128); },
      [&] { core().restartScriptWithParameter(12, 128, 0); },
      [&] { core().restartScriptWithParameter(12, 0, 16384); },
      [&] { core().setChannelOptions(3, {"", 2000, 1000, 0, -1, -1}); },
      [&] { core().setChannelOptions(3, {"", 0, 0, 0, -2, -1}); },
  };
  sim().clear_frame_log();
  for (size_t k = 0; k < refused.size(); ++k) EXPECT_THROW(refused[k](), ControlError) << k;
  QTest::qWait(20);
  EXPECT_TRUE(sim().frame_log().empty());
}

// The ends of the speed and acceleration ranges reach the Maestro as they are: 0 lifts a
// limit, 16383 and 255 are the largest.
TEST_F(ChannelAccess, TheEndsOfTheMotionLimitsReachTheMaestro) {
  open();
  struct Row {
    std::function<void()> call;
    std::string frame;
  };
  const std::vector<Row> rows = {
      {[&] { core().setChannelSpeed(3, 0); }, "AA 0C 07 03 00 00"},
      {[&] { core().setChannelSpeed(3, kMaxSpeed); }, "AA 0C 07 03 7F 7F"},
      {[&] { core().setChannelAcceleration(3, 0); }, "AA 0C 09 03 00 00"},
      {[&] { core().setChannelAcceleration(3, kMaxAcceleration); }, "AA 0C 09 03 7F 01"},
  };
  for (const Row& row : rows) EXPECT_EQ(frames_of(row.call, 1), Frames{row.frame});
}

// A channel's speed and acceleration options go out as the port opens, a 0 among them, and
// at once when they change while it is open; -1 sends nothing.
TEST_F(ChannelAccess, MotionOptionsReachTheMaestroAtTheOpenAndWhenTheyChange) {
  core().setChannelOptions(3, {"", 0, 0, 0, 0, 0});
  core().setChannelOptions(7, {"", 0, 0, 0, -1, kMaxAcceleration});
  EXPECT_EQ(frames_of([&] { open(); }, 3),
            (Frames{"AA 0C 07 03 00 00", "AA 0C 09 03 00 00", "AA 0C 09 07 7F 01"}));
  EXPECT_EQ(frames_of([&] { core().setChannelOptions(3, {"", 0, 0, 0, kMaxSpeed, 7}); }, 2),
            (Frames{"AA 0C 07 03 7F 7F", "AA 0C 09 03 07 00"}));
  // Options without limits send nothing: the next frame is the one after them.
  EXPECT_EQ(frames_of(
                [&] {
                  core().setChannelOptions(3, {"", 0, 0, 0, -1, -1});
                  core().moveChannel(3, 1500);
                },
                1),
            Frames{"AA 0C 04 03 70 2E"});
  core().setChannelOptions(3, {});
  core().setChannelOptions(7, {});
}

TEST_F(ChannelAccess, AChannelsOwnRangeClampsMovesFromEveryPath) {
  core().setChannelOptions(3, {"wrist", 1000, 2000, 1200, 10, 3});
  // The options' speed and acceleration go out when the port opens.
  EXPECT_EQ(frames_after([&] { open(); }), (Frames{"AA 0C 07 03 0A 00", "AA 0C 09 03 03 00"}));
  EXPECT_EQ(core().channelOptions(3).name, "wrist");

  // From a front-end.
  EXPECT_EQ(frames_after([&] { core().moveChannel(3, 2400); }), Frames{"AA 0C 04 03 40 3E"});
  EXPECT_EQ(frames_after([&] { core().homeChannels(); }), Frames{"AA 0C 04 03 40 25"});

  // From a client's request and from a script it runs.
  QFile script(on_.folder() + "/script1.ext");
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("M3 500;\r\nE\r\n");
  script.close();
  core().setPassword("Secret");
  core().setTCP_Port(0);
  core().TCP_Listen();
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, core().listeningPort());
  QByteArray got;
  QObject::connect(&client, &QTcpSocket::readyRead, [&] { got += client.readAll(); });
  auto wait_for = [&](const QByteArray& text) {
    QElapsedTimer t;
    t.start();
    while (!got.contains(text) && t.elapsed() < 10000) QTest::qWait(5);
    return got.contains(text);
  };
  ASSERT_TRUE(wait_for("sendchkpass"));
  client.write("SECRET");
  ASSERT_TRUE(wait_for("readytogo"));
  sim().clear_frame_log();
  client.write("rr1-3--2400--0-ss1rr1-0--0--270-ss1rr1-24--0--0-ss1");
  ASSERT_TRUE(wait_for("sr1-"));
  EXPECT_EQ(sim().frame_log(), (Frames{"AA 0C 04 03 40 3E", "AA 0C 04 03 20 1F"}));
  core().TCP_Close();
  core().setChannelOptions(3, {});
}

}  // namespace
}  // namespace tessivo
