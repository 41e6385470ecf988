// The core's channel-level access and the Maestro's own commands against the emulator on a
// real pseudo-terminal: frames, replies, type and range checks, and channel ranges that
// clamp a move whichever way it comes.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "base/ControlError.h"
#include "base/ControlState.h"
#include "sim/MaestroSim.h"
#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

using Frames = std::vector<std::string>;

class ChannelAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions options;
    options.devices = {12, 13};
    sim_ = std::make_unique<sim::MaestroSim>(options);
    const std::string device = sim_->start();
    sim_->set_input(12, 4, 321);
    core_ = std::make_unique<ControlCore>();
    core_->setTiming("fast");
    core_->setChannel5_Type(2);  // wire channel 4: a sensor on port 4
    core_->setChannel6_Type(1);  // wire channel 5: a switch on port 5
    core_->setactivator(900);
    core_->setSerialDeviceOverride(QString::fromStdString(device));
  }
  void TearDown() override {
    core_->setTiming("compatible");
    core_.reset();
    sim_->stop();
  }
  void open() {
    core_->Open_Com_Port();
    ASSERT_TRUE(control_state().port_open);
  }
  Frames frames_after(const std::function<void()>& action) {
    sim_->clear_frame_log();
    action();
    QTest::qWait(20);
    return sim_->frame_log();
  }

  std::unique_ptr<sim::MaestroSim> sim_;
  std::unique_ptr<ControlCore> core_;
};

TEST_F(ChannelAccess, EachCommandSendsItsFrameAndReadsItsReply) {
  open();
  EXPECT_EQ(frames_after([&] { core_->moveChannel(3, 1500); }), Frames{"AA 0C 04 03 70 2E"});
  EXPECT_EQ(frames_after([&] { core_->setChannelSpeed(3, 140); }), Frames{"AA 0C 07 03 0C 01"});
  EXPECT_EQ(frames_after([&] { core_->setChannelAcceleration(3, 5); }),
            Frames{"AA 0C 09 03 05 00"});
  EXPECT_EQ(frames_after([&] { core_->setSwitch(5, true); }), Frames{"AA 0C 04 05 20 38"});
  EXPECT_EQ(frames_after([&] { core_->goHome(13); }), Frames{"AA 0D 22"});
  EXPECT_EQ(frames_after([&] { core_->restartScriptWithParameter(12, 2, 1000); }),
            Frames{"AA 0C 28 02 68 07"});
  EXPECT_EQ(sim_->script_parameter(12), 1000);
  EXPECT_EQ(core_->sensorValue(4), 321);
  EXPECT_EQ(core_->channelPosition(3), 1500.0);
  EXPECT_EQ(core_->movingState(12), 0);
  EXPECT_EQ(core_->maestroErrors(12), 0);
  EXPECT_EQ(core_->movingState(14), -1);  // no such controller on the line
  EXPECT_EQ(core_->maestroErrors(14), -1);
}

TEST_F(ChannelAccess, AMoveUnderASpeedLimitIsSeenMovingUntilItArrives) {
  open();
  core_->moveChannel(3, 1000);
  core_->setChannelSpeed(3, 100);  // 25 us per 10 ms: 1000 us take 0.4 s
  core_->moveChannel(3, 2000);
  EXPECT_EQ(core_->movingState(12), 1);
  QTest::qWait(100);
  const double on_the_way = core_->channelPosition(3);
  EXPECT_GT(on_the_way, 1000.0);
  EXPECT_LT(on_the_way, 2000.0);
  QElapsedTimer waited;
  waited.start();
  while (core_->movingState(12) == 1 && waited.elapsed() < 5000) QTest::qWait(20);
  EXPECT_EQ(core_->movingState(12), 0);
  EXPECT_EQ(core_->channelPosition(3), 2000.0);
}

TEST_F(ChannelAccess, ErrorsAreNamedAndReadingClearsThem) {
  open();
  core_->invoke("MscommOutput", {QString("\x05")});  // a data byte where a command must start
  QTest::qWait(20);
  const int bits = core_->maestroErrors(12);
  ASSERT_GT(bits, 0);
  EXPECT_TRUE(ControlCore::maestroErrorNames(bits).contains("serial protocol error"));
  EXPECT_EQ(core_->maestroErrors(12), 0);
  EXPECT_EQ(ControlCore::maestroErrorNames(0x101),
            (QStringList{"serial signal error", "script program counter error"}));
  EXPECT_TRUE(ControlCore::maestroErrorNames(-1).isEmpty());
}

TEST_F(ChannelAccess, WrongChannelsTypesAndValuesAreRefused) {
  open();
  const std::vector<std::function<void()>> refused = {
      [&] { core_->moveChannel(24, 1500); },
      [&] { core_->moveChannel(-1, 1500); },
      [&] { core_->moveChannel(4, 1500); },  // a sensor
      [&] { core_->channelPosition(5); },    // a switch: a read would turn it off
      [&] { core_->sensorValue(3); },        // a servo: a sensor read would move it
      [&] { core_->setSwitch(3, true); },
      [&] { core_->setChannelSpeed(3, -1); },
      [&] { core_->setChannelSpeed(3, 16384); },
      [&] { core_->setChannelAcceleration(3, 256); },
      [&] { core_->goHome(128); },
      [&] { core_->restartScriptWithParameter(12, 128, 0); },
      [&] { core_->restartScriptWithParameter(12, 0, 16384); },
      [&] { core_->setChannelOptions(3, {"", 2000, 1000, 0, -1, -1}); },
      [&] { core_->setChannelOptions(3, {"", 0, 0, 0, -2, -1}); },
  };
  sim_->clear_frame_log();
  for (size_t k = 0; k < refused.size(); ++k) EXPECT_THROW(refused[k](), ControlError) << k;
  QTest::qWait(20);
  EXPECT_TRUE(sim_->frame_log().empty());
}

TEST_F(ChannelAccess, AChannelsOwnRangeClampsMovesFromEveryPath) {
  core_->setChannelOptions(3, {"wrist", 1000, 2000, 1200, 10, 3});
  // The options' speed and acceleration go out when the port opens.
  EXPECT_EQ(frames_after([&] { open(); }), (Frames{"AA 0C 07 03 0A 00", "AA 0C 09 03 03 00"}));
  EXPECT_EQ(core_->channelOptions(3).name, "wrist");

  // From a front-end.
  EXPECT_EQ(frames_after([&] { core_->moveChannel(3, 2400); }), Frames{"AA 0C 04 03 40 3E"});
  EXPECT_EQ(frames_after([&] { core_->homeChannels(); }), Frames{"AA 0C 04 03 40 25"});

  // From a client's request and from a script it runs.
  QTemporaryDir work;
  control_state().working_folder = work.path().toStdString();
  QFile script(work.filePath("script1.ext"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("M3 500;\r\nE\r\n");
  script.close();
  core_->setPassword("Secret");
  core_->setTCP_Port(0);
  core_->TCP_Listen();
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, core_->listeningPort());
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
  sim_->clear_frame_log();
  client.write("rr1-3--2400--0-ss1rr1-0--0--270-ss1rr1-24--0--0-ss1");
  ASSERT_TRUE(wait_for("sr1-"));
  EXPECT_EQ(sim_->frame_log(), (Frames{"AA 0C 04 03 40 3E", "AA 0C 04 03 20 1F"}));
  core_->TCP_Close();
  core_->setChannelOptions(3, {});
}

}  // namespace
}  // namespace tessivo
