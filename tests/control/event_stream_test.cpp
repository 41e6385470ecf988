// The control's one stream of what happened: every operation, whoever asks for it (a front-end,
// a TCP client's request, a script), is told once with its origin; a sensor read reaches the
// sensor log whoever reads it; a channel operation the control cannot carry out is an error.
#include <gtest/gtest.h>

#include <functional>

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QDir>
#include <memory>
#include <string>
#include <vector>

#include "base/ControlState.h"
#include "protocol/WireFormat.h"
#include "sim/MaestroSim.h"
#include "support/CoreOnEmulator.h"
#include "support/EventLoopWait.h"
#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

using Kind = ControlEvent::Kind;
using Origin = ControlEvent::Origin;

// Records each event of the control in events_ in the order it is told, so a test can check counts
// as well as contents. The port is already open when SetUp connects the recorder, so that first
// opening is not among the events.
class EventStream : public ::testing::Test {
 protected:
  void SetUp() override {
    QObject::connect(core_, &ControlCore::happened, core_,
                     [this](const ControlEvent& event) { events_.push_back(event); });
  }
  void TearDown() override {
    client_.reset();
    core_->TCP_Close();
  }

  // A TCP client logged in with the control's password.
  void log_in() {
    // The control listens on port 0, which lets the system pick a free port; the client therefore
    // has to ask listeningPort() for the real number, and only after TCP_Listen. The greeting
    // texts are cleared at the end, so later waits see only replies to requests.
    core_->TCP_Listen();
    client_ = std::make_unique<QTcpSocket>();
    client_->connectToHost(QHostAddress::LocalHost, core_->listeningPort());
    ASSERT_TRUE(wait_for_text("sendchkpass"));
    client_->write("SECRET");  // clients send the password in capitals
    ASSERT_TRUE(wait_for_text("readytogo"));
    received_.clear();
  }
  // Replies can arrive in pieces, so each round appends what has come and searches everything
  // received so far. Found text stays in received_: a second wait for the same text succeeds at
  // once unless the string is cleared in between. Gives up with false after 5 seconds.
  bool wait_for_text(const std::string& text) {
    return testing::run_until(
        [&] {
          received_ += client_->readAll().toStdString();
          return received_.find(text) != std::string::npos;
        },
        5000);
  }
  // Returns copies in the order they were told, so a result does not change when more events
  // arrive.
  std::vector<ControlEvent> of_kind(Kind kind) const {
    std::vector<ControlEvent> found;
    for (const ControlEvent& event : events_)
      if (event.kind == kind) found.push_back(event);
    return found;
  }
  QString file_path(const char* name) const { return QDir(on_.folder()).filePath(name); }
  // An empty list stands for a log file that cannot be opened, for instance before the first
  // sensor read. The empty part after the last CR LF is skipped, so the size is the number of
  // reads logged.
  QStringList sensor_log() const {
    QFile file(file_path("sensor_maestro_host.dat"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromLatin1(file.readAll()).split("\r\n", Qt::SkipEmptyParts);
  }

  // Must stay declared above core_ and sim_: members are initialized in declaration order, and
  // those two take their addresses from it.
  testing::CoreOnEmulator on_{{.devices = {12},
                                .readings = {{12, 4, 321}},
                                .channel_types = {{4, kChannelSensor}, {5, kChannelSwitch}},
                                .before_open = [](ControlCore& core) {
                                  core.setactivator(900);
                                  core.setPassword("Secret");
                                  core.setTCP_Port(0);
                                  core.setUser_Limit(2);
                                }}};
  // The fixture's, by the names the tests use.
  ControlCore* const core_ = &on_.core();
  sim::MaestroSim* const sim_ = &on_.sim();
  std::unique_ptr<QTcpSocket> client_;
  std::string received_;
  std::vector<ControlEvent> events_;
};

TEST_F(EventStream, AFrontEndsOperationsAreToldOnceEachWithTheirOrigin) {
  events_.clear();
  {
    // Operations carry this sender and the FrontEnd origin while the object lives. The closing
    // brace ends that, so the move after the block is told as the host's, with an empty sender.
    const ControlCore::FrontEndCall call(*core_, "web 127.0.0.1:4000");
    core_->moveChannel(3, 3000);  // clamped to the line's limit
    EXPECT_EQ(core_->sensorValue(4), 321);
    core_->setSwitch(5, true);
    EXPECT_EQ(core_->maestroErrors(12), 0);
  }
  core_->moveChannel(2, 1500);  // the host's own

  ASSERT_EQ(events_.size(), 5u);
  // The event tells the target after clamping, 2400 and not the 3000 asked for. A switch turned on
  // is told as 1, and an error read belongs to a device, so its channel is -1.
  const struct {
    Kind kind;
    int channel;
    double value;
    Origin origin;
    const char* sender;
  } expected[] = {
      {Kind::TargetSet, 3, 2400, Origin::FrontEnd, "web 127.0.0.1:4000"},
      {Kind::SensorRead, 4, 321, Origin::FrontEnd, "web 127.0.0.1:4000"},
      {Kind::SwitchSet, 5, 1, Origin::FrontEnd, "web 127.0.0.1:4000"},
      {Kind::DeviceErrors, -1, 0, Origin::FrontEnd, "web 127.0.0.1:4000"},
      {Kind::TargetSet, 2, 1500, Origin::Host, ""},
  };
  for (std::size_t i = 0; i < events_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events_[i].kind, expected[i].kind);
    EXPECT_EQ(events_[i].channel, expected[i].channel);
    EXPECT_EQ(events_[i].value, expected[i].value);
    EXPECT_EQ(events_[i].origin, expected[i].origin);
    EXPECT_EQ(events_[i].sender, QString::fromLatin1(expected[i].sender));
  }
  EXPECT_TRUE(core_->switchOn(5));
}

TEST_F(EventStream, AClientsReadIsToldAndEverySensorReadReachesTheSensorLog) {
  log_in();
  const std::vector<ControlEvent> logins = of_kind(Kind::ClientLoggedIn);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].text, "127.0.0.1");
  EXPECT_EQ(logins[0].value, 1);

  // Channel 4 is a sensor, so a position request is answered with its reading, 321. The reply is
  // compared whole, which also shows that nothing else was sent to the client.
  client_->write(protocol::build_request(4, 0, protocol::kActionPosition).c_str());
  ASSERT_TRUE(wait_for_text("-ss1"));
  EXPECT_EQ(received_, protocol::build_data_reply(4, 321, 0));
  core_->sensorValue(4);

  const std::vector<ControlEvent> reads = of_kind(Kind::SensorRead);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].origin, Origin::Client);
  EXPECT_EQ(reads[0].sender, "127.0.0.1");
  EXPECT_EQ(reads[1].origin, Origin::Host);
  const QStringList log = sensor_log();
  // One entry for the client's read and one for the host's: the log does not depend on who asked.
  ASSERT_EQ(log.size(), 2);
  EXPECT_TRUE(log[0].endsWith(",4,321") && log[1].endsWith(",4,321")) << log.join('|').toStdString();

  // The control learns of the disconnect through the event loop, so the logout has to be waited
  // for. Its value is 0 where the login's was 1.
  client_->disconnectFromHost();
  ASSERT_TRUE(testing::run_until([&] { return !of_kind(Kind::ClientLoggedOut).empty(); }, 5000));
  EXPECT_EQ(of_kind(Kind::ClientLoggedOut)[0].value, 0);
}

TEST_F(EventStream, AScriptAClientStartsIsToldWithEveryTargetItSets) {
  QFile script(file_path("swing.ext"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("M0 1000;\r\nM0 2000;\r\nE\r\n");
  script.close();
  core_->setScriptname1("swing.ext");
  log_in();
  events_.clear();
  // A read after the run request: its reply comes once the script has ended.
  client_->write((protocol::build_request(0, 0, protocol::kActionFirstExternalScript) +
                  protocol::build_request(3, 0, protocol::kActionPosition))
                     .c_str());
  ASSERT_TRUE(wait_for_text("-ss1"));

  ASSERT_FALSE(of_kind(Kind::ScriptStarted).empty());
  EXPECT_EQ(of_kind(Kind::ScriptStarted)[0].text, "swing.ext");
  EXPECT_EQ(of_kind(Kind::ScriptStarted)[0].origin, Origin::Client);
  // Two moves and the closing E: the end statement is told as a line too.
  EXPECT_EQ(of_kind(Kind::ScriptLine).size(), 3u);
  std::vector<double> targets;
  for (const ControlEvent& event : of_kind(Kind::TargetSet)) {
    // The start is told with the client as origin, but the targets belong to the script and name
    // its file as sender.
    EXPECT_EQ(event.origin, Origin::Script);
    EXPECT_EQ(event.sender, "swing.ext");
    EXPECT_EQ(event.channel, 0);
    targets.push_back(event.value);
  }
  EXPECT_EQ(targets, (std::vector<double>{1000, 2000}));
  ASSERT_EQ(of_kind(Kind::ScriptEnded).size(), 1u);
  EXPECT_EQ(of_kind(Kind::ScriptEnded)[0].value, 0);  // ran to its end
}

TEST_F(EventStream, WhatTheControlCannotCarryOutIsAnErrorAndNothingIsSent) {
  // While a script runs, from outside it.
  QFile script(file_path("wait.ext"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("D 10;\r\nE\r\n");
  script.close();
  // Every operation on the line, each a guard of its own.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"moveChannel", [&] { core_->moveChannel(0, 1500); }},
      {"channelPosition", [&] { core_->channelPosition(0); }},
      {"sensorValue", [&] { core_->sensorValue(4); }},
      {"setSwitch", [&] { core_->setSwitch(5, true); }},
      {"setChannelSpeed", [&] { core_->setChannelSpeed(0, 10); }},
      {"setChannelAcceleration", [&] { core_->setChannelAcceleration(0, 10); }},
      {"movingState", [&] { core_->movingState(12); }},
      {"maestroErrors", [&] { core_->maestroErrors(12); }},
      {"goHome", [&] { core_->goHome(12); }},
      {"homeChannels", [&] { core_->homeChannels(); }},
      {"restartScriptWithParameter", [&] { core_->restartScriptWithParameter(12, 1, 5); }},
  };
  std::vector<std::string> refusals;
  // The slot runs inside the script's run, once per script line, which is how the operations get
  // called from outside while it is busy. Each refusal is caught here because an exception must
  // not leave a slot through Qt's signal code.
  QObject::connect(core_, &ControlCore::scriptLine, core_, [&] {
    for (const auto& [name, operation] : operations) {
      try {
        operation();
        ADD_FAILURE() << name << " was carried out while a script ran";
      } catch (const ScriptRunningError& e) {
        refusals.push_back(e.what());
      }
    }
  });
  sim_->clear_frame_log();
  EXPECT_EQ(core_->runScriptFile("wait.ext"), ControlCore::ScriptOutcome::Finished);
  // wait.ext has two lines, D and E, and each tries all 11 operations, which makes 22 refusals.
  // The delay itself sends no frame, so the emulator's log must stay empty.
  EXPECT_EQ(refusals.size(), 2 * operations.size());
  EXPECT_TRUE(sim_->frame_log().empty());

  // With the port closed: the event and the typed state say so, and every operation refuses.
  std::vector<bool> changes;
  QObject::connect(core_, &ControlCore::portOpenChanged, core_,
                   [&](bool open) { changes.push_back(open); });
  core_->Close_Com_Port();
  EXPECT_FALSE(core_->portOpen());
  EXPECT_EQ(changes, std::vector<bool>{false});
  EXPECT_EQ(of_kind(Kind::PortClosed).size(), 1u);
  // The same operations now fail for another reason: no script is running, but the port is closed.
  for (const auto& [name, operation] : operations)
    EXPECT_THROW(operation(), PortNotOpenError) << name;
  // Asking for the switch's state does not throw on a closed port. It is still off, since each
  // setSwitch call above was refused.
  EXPECT_FALSE(core_->switchOn(5));
  core_->Open_Com_Port();
  EXPECT_TRUE(core_->portOpen());
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));
  // Counts the reopening only; the fixture's own opening came before the recorder was connected.
  EXPECT_EQ(of_kind(Kind::PortOpened).size(), 1u);
}

}  // namespace
}  // namespace tessivo
