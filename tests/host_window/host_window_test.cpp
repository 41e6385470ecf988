// The host window on a control connected to the emulator on a pseudo-terminal: the channel
// panel's controls send their frames, its readings follow the timing mode and never move
// anything, the devices' errors and Go Home, the status bar, and the event log in words for a
// client logged in over loopback.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChannelPanel.h"
#include "EventLogView.h"
#include "HostWindow.h"
#include "SensorPlot.h"
#include "base/ControlError.h"
#include "base/ControlState.h"
#include "base/PropertyBag.h"
#include "compiler_window/WindowRuntime.h"
#include "support/CoreOnEmulator.h"
#include "support/EventLoopWait.h"
#include "support/FileFaults.h"
#include "tessivo/ControlCore.h"

namespace tessivo::host {
namespace {

using Frames = std::vector<std::string>;

using tessivo::testing::CoreOnEmulator;
using tessivo::testing::run_until;

void run_for(int ms) {
  QElapsedTimer waited;
  waited.start();
  run_until([&] { return waited.elapsed() >= ms; }, ms + 1000);
}

bool contains(const Frames& frames, const std::string& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

class Client {
 public:
  explicit Client(quint16 port) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_,
                     [this] { received_ += socket_.readAll().toStdString(); });
    socket_.connectToHost(QHostAddress::LocalHost, port);
  }
  void send(const std::string& text) {
    socket_.write(text.data(), static_cast<qint64>(text.size()));
    socket_.flush();
  }
  bool wait_for(const std::string& text) {
    return run_until([&] { return received_.find(text) != std::string::npos; });
  }
  void clear() { received_.clear(); }

 private:
  QTcpSocket socket_;
  std::string received_;
};

class HostWindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    window_ = std::make_unique<HostWindow>(WindowServices{core(), {}, QString()});
    window_->show();
    sim().clear_frame_log();
  }

  void TearDown() override {
    client_.reset();
    window_.reset();
    core().TCP_Close();
  }

  ControlCore& core() { return on_.core(); }
  sim::MaestroSim& sim() { return on_.sim(); }

  template <typename T>
  T* find(const QString& name) {
    T* found = window_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  Frames frames() { return sim().frame_log(); }
  bool sent(const std::string& frame) {
    return run_until([&] { return contains(frames(), frame); });
  }
  QStringList log_rows() { return window_->log().shown_rows(); }
  bool logged(const QString& row) {
    return run_until([&] { return log_rows().contains(row); });
  }

  void log_in_a_client() {
    core().setPassword("Secret");
    core().setTCP_Port(0);
    core().setUser_Limit(1);
    core().TCP_Listen();
    client_ = std::make_unique<Client>(core().listeningPort());
    ASSERT_TRUE(client_->wait_for("sendchkpass"));
    client_->send("SECRET");
    ASSERT_TRUE(client_->wait_for("readytogo"));
  }

  CoreOnEmulator on_{{.devices = {12, 13},
                      .readings = {{12, 4, 321}},
                      .channel_types = {{4, kChannelSensor},   // a sensor on port 4
                                        {5, kChannelSwitch}},  // a switch on port 5
                      .before_open = [](ControlCore& core) {
                        core.setChannel_Limit(6);
                        core.setChannel3_Dev(13);  // wire channel 2: a servo of device 13
                        core.setactivator(900);
                        core.setEnable_Events(true);
                        ChannelOptions arm;
                        arm.name = "arm";
                        arm.min_us = 1000;
                        arm.max_us = 2000;
                        core.setChannelOptions(3, arm);
                      }}};
  std::unique_ptr<HostWindow> window_;
  std::unique_ptr<Client> client_;
};

TEST_F(HostWindowTest, ARowPerReportedChannelAndAllOnDemand) {
  EXPECT_EQ(window_->panel().shown_channels(), 6);
  EXPECT_EQ(find<QLabel>("Name3")->text(), "arm");
  EXPECT_NE(window_->findChild<QSlider*>("Slider3"), nullptr);
  EXPECT_NE(window_->findChild<QPushButton*>("Switch5"), nullptr);
  EXPECT_NE(window_->findChild<SensorPlot*>("Plot4"), nullptr);
  EXPECT_EQ(window_->findChild<QSlider*>("Slider4"), nullptr);  // a sensor has no slider
  find<QCheckBox>("AllChannels")->setChecked(true);
  EXPECT_EQ(window_->panel().shown_channels(), 24);
  EXPECT_NE(window_->findChild<QSlider*>("Slider23"), nullptr);
  find<QCheckBox>("AllChannels")->setChecked(false);
  EXPECT_EQ(window_->panel().shown_channels(), 6);
  // A channel's own range bounds its slider.
  EXPECT_EQ(find<QSlider>("Slider3")->minimum(), 1000);
  EXPECT_EQ(find<QSlider>("Slider3")->maximum(), 2000);
  EXPECT_EQ(find<QSlider>("Slider0")->minimum(), 100);
  EXPECT_EQ(find<QSlider>("Slider0")->maximum(), 2400);
  // The map changed by a client or the host gives new rows.
  core().setChannel2_Type(2);
  ASSERT_TRUE(run_until([&] { return window_->findChild<SensorPlot*>("Plot1") != nullptr; }));
}

struct MoveRow {
  const char* name;
  std::function<void(HostWindowTest&)> act;
  const char* frame;
  const char* words;
};

TEST_F(HostWindowTest, EachControlSendsItsFrame) {
  const std::vector<MoveRow> rows = {
      {"slider", [](HostWindowTest& t) { t.find<QSlider>("Slider0")->setValue(1800); },
       "AA 0C 04 00 20 38", "move channel 0 (Channel1) to 1800 us"},
      {"slider dragged",
       [](HostWindowTest& t) {
         QSlider* slider = t.find<QSlider>("Slider1");
         slider->setSliderDown(true);
         slider->setValue(1100);  // nothing goes out while the drag lasts
         slider->setValue(1200);
         slider->setSliderDown(false);
         emit slider->sliderReleased();
       },
       "AA 0C 04 01 40 25", "move channel 1 (Channel2) to 1200 us"},
      {"number, sent on Enter",
       [](HostWindowTest& t) {
         QSpinBox* box = t.find<QSpinBox>("Target0");
         box->setValue(1000);
         emit box->editingFinished();
       },
       "AA 0C 04 00 20 1F", "move channel 0 (Channel1) to 1000 us"},
      {"a servo of another device",
       [](HostWindowTest& t) { t.find<QSlider>("Slider2")->setValue(1600); }, "AA 0D 04 02 00 32",
       "move channel 2 (Channel3) to 1600 us"},
      {"a channel's own range",
       [](HostWindowTest& t) {
         QSpinBox* box = t.find<QSpinBox>("Target3");
         box->setValue(2400);  // bounded by the channel's Max
         emit box->editingFinished();
       },
       "AA 0C 04 03 40 3E", "move channel 3 (Channel4) to 2000 us"},
      {"switch on", [](HostWindowTest& t) { t.find<QPushButton>("Switch5")->click(); },
       "AA 0C 04 05 20 38", "turn switch channel 5 (Channel6) on"},
      {"speed", [](HostWindowTest& t) { t.find<QSpinBox>("Speed0")->setValue(140); },
       "AA 0C 07 00 0C 01", "set the speed of channel 0 (Channel1) to 140"},
      {"acceleration", [](HostWindowTest& t) { t.find<QSpinBox>("Acceleration0")->setValue(5); },
       "AA 0C 09 00 05 00", "set the acceleration of channel 0 (Channel1) to 5"},
      {"go home", [](HostWindowTest& t) { t.find<QPushButton>("GoHome13")->click(); }, "AA 0D 22",
       "send device 13 to its home positions"},
  };
  window_->panel().set_live(false);  // only the controls' frames
  for (const MoveRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim().clear_frame_log();
    row.act(*this);
    EXPECT_TRUE(sent(row.frame)) << ::testing::PrintToString(frames());
    run_for(30);
    EXPECT_EQ(frames(), Frames{row.frame});
    EXPECT_TRUE(logged(QString("panel | ") + row.words + " | "));
  }
  EXPECT_EQ(find<QLabel>("SwitchState5")->text(), "on");
  EXPECT_EQ(control_state().channel_table[5].state, 1);
}

// A servo whose position nobody knows shows "unknown" and nothing is sent until a value is set
// on purpose; a step of the number field goes out only on Enter or on leaving it.
TEST_F(HostWindowTest, NothingMovesUnasked) {
  window_->panel().set_live(false);
  QSpinBox* box = find<QSpinBox>("Target1");
  QSlider* slider = find<QSlider>("Slider1");
  EXPECT_EQ(box->text(), "unknown");
  EXPECT_FALSE(slider->isEnabled());
  EXPECT_FALSE(find<QCheckBox>("Enabled1")->isChecked());
  emit box->editingFinished();  // Enter on "unknown": nothing set
  box->stepBy(1);               // an arrow click
  box->stepBy(1);
  run_for(100);
  EXPECT_TRUE(frames().empty()) << ::testing::PrintToString(frames());
  EXPECT_EQ(box->value(), 101);
  emit box->editingFinished();
  EXPECT_TRUE(sent("AA 0C 04 01 14 03"));  // 101 us, once set on purpose
  EXPECT_TRUE(run_until([&] { return slider->isEnabled() && slider->value() == 101; }));
  // Leaving the field unchanged sends nothing again.
  sim().clear_frame_log();
  emit box->editingFinished();
  run_for(50);
  EXPECT_TRUE(frames().empty());
  // The channel's own range bounds the number field and the slider alike.
  EXPECT_EQ(find<QSpinBox>("Target3")->maximum(), 2000);
  EXPECT_EQ(find<QSpinBox>("Target3")->minimum(), 999);  // "unknown" stands just below Min
  EXPECT_EQ(find<QSpinBox>("Target3")->text(), "unknown");
  // A range set meanwhile, as another front-end sets it, bounds the controls too.
  const ChannelOptions before = core().channelOptions(0);
  ChannelOptions narrow = before;
  narrow.min_us = 1100;
  narrow.max_us = 1900;
  core().setChannelOptions(0, narrow);
  EXPECT_TRUE(run_until([&] {
    QSlider* s = window_->findChild<QSlider*>("Slider0");
    QSpinBox* t = window_->findChild<QSpinBox*>("Target0");
    return s != nullptr && t != nullptr && s->minimum() == 1100 && s->maximum() == 1900 &&
           t->maximum() == 1900;
  }));
  core().setChannelOptions(0, before);  // the thread's control state outlives the core
}

TEST_F(HostWindowTest, AReadingOfZeroShowsOffAndNeverBecomesASliderValue) {
  // The emulator's servos leave the factory without pulses: their position reads 0.
  ASSERT_TRUE(run_until([&] { return find<QLabel>("Position0")->text() == "off (no pulses)"; }));
  EXPECT_EQ(find<QSpinBox>("Target0")->text(), "off (no pulses)");
  EXPECT_FALSE(find<QSlider>("Slider0")->isEnabled());
  EXPECT_FALSE(find<QCheckBox>("Enabled0")->isChecked());
  for (const std::string& frame : frames()) EXPECT_NE(frame.rfind("AA 0C 04", 0), 0u) << frame;
}

TEST_F(HostWindowTest, TheEnabledSwitchTurnsPulsesOffAndOnAtTheShownValue) {
  window_->panel().set_live(false);
  find<QSlider>("Slider0")->setValue(1600);
  ASSERT_TRUE(sent("AA 0C 04 00 00 32"));
  QCheckBox* enabled = find<QCheckBox>("Enabled0");
  ASSERT_TRUE(run_until([&] { return enabled->isChecked(); }));
  sim().clear_frame_log();
  enabled->click();
  EXPECT_TRUE(sent("AA 0C 04 00 00 00"));
  EXPECT_TRUE(run_until([&] { return !enabled->isChecked(); }));
  EXPECT_EQ(find<QSpinBox>("Target0")->text(), "off (no pulses)");
  EXPECT_TRUE(logged("panel | turn the pulses of channel 0 (Channel1) off | "));
  sim().clear_frame_log();
  enabled->click();
  EXPECT_TRUE(sent("AA 0C 04 00 00 32"));  // on again at 1600 us
  EXPECT_TRUE(run_until([&] { return enabled->isChecked(); }));
  // A channel that never had a target has nothing to turn on at.
  sim().clear_frame_log();
  find<QCheckBox>("Enabled1")->click();
  run_for(50);
  EXPECT_TRUE(frames().empty());
  EXPECT_FALSE(find<QCheckBox>("Enabled1")->isChecked());
  EXPECT_EQ(find<QLabel>("Position1")->text(), "not sent (no target yet)");
}

TEST_F(HostWindowTest, StopEverythingEndsAScriptAndTurnsEveryServoOff) {
  window_->panel().set_live(false);
  // A click between the script's statements, and one during its long D (the wait serves the
  // window's events).
  const struct {
    const char* name;
    const char* text;
    int click_at_line;
    bool in_the_step;  // clicked once the line's step is under way (inside the D), not before
  } runs[] = {
      {"a loop of moves", ":top;\r\nM0 1000;\r\nM0 1100;\r\nG top;\r\nE\r\n", 4, false},
      {"a long D", "M0 1000;\r\nD 32767;\r\nM0 1100;\r\nE\r\n", 2, true},
  };
  QPushButton* stop = find<QPushButton>("StopEverything");
  ASSERT_TRUE(stop->isVisible());
  QLabel* state = find<QLabel>("ScriptState");
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    sim().clear_frame_log();
    QFile script(QDir(on_.folder()).filePath("busy.ext"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write(run.text);
    script.close();
    int lines = 0;
    QString shown;
    const QMetaObject::Connection clicking =
        QObject::connect(&core(), &ControlCore::scriptLine, window_.get(), [&] {
          if (++lines != run.click_at_line) return;
          shown = state->text();
          if (run.in_the_step)
            QTimer::singleShot(20, stop, &QPushButton::click);
          else
            stop->click();
        });
    EXPECT_EQ(core().runScriptFile("busy.ext"), ControlCore::ScriptOutcome::Stopped);
    QObject::disconnect(clicking);
    EXPECT_TRUE(shown.startsWith("Script: ")) << shown.toStdString();
    // Every servo output of both devices: 0, 1, 3 on device 12, 2 on device 13.
    for (const char* frame :
         {"AA 0C 04 00 00 00", "AA 0C 04 01 00 00", "AA 0D 04 02 00 00", "AA 0C 04 03 00 00"})
      EXPECT_TRUE(sent(frame)) << frame << ::testing::PrintToString(frames());
    EXPECT_EQ(state->text(), "Script stopped");
    EXPECT_TRUE(run_until([&] {
      for (const QString& row : log_rows())
        if (row.startsWith("panel | stop everything: ") && row.contains("the script stopped"))
          return true;
      return false;
    })) << log_rows().join('\n').toStdString();
  }
  // The long D's next move never went out.
  EXPECT_FALSE(contains(frames(), "AA 0C 04 00 30 22")) << ::testing::PrintToString(frames());
}

TEST_F(HostWindowTest, PosesAreRecordedAndASequencePlaysAndBecomesAScript) {
  window_->panel().set_live(false);
  const auto save_pose = [&](int us, const QString& name) {
    core().moveChannel(0, us);
    find<QLineEdit>("PoseName")->setText(name);
    find<QPushButton>("SavePose")->click();
  };
  save_pose(1200, "low");
  save_pose(1800, "high");
  QListWidget* poses = find<QListWidget>("Poses");
  ASSERT_EQ(poses->count(), 2);
  find<QSpinBox>("FrameMs")->setValue(100);
  for (const char* pose : {"low", "high"}) {
    poses->setCurrentItem(poses->findItems(pose, Qt::MatchExactly).value(0));
    find<QPushButton>("AddFrame")->click();
  }
  EXPECT_EQ(find<QListWidget>("Frames")->count(), 2);
  find<QLineEdit>("SequenceName")->setText("nod");
  find<QPushButton>("SaveSequence")->click();
  QListWidget* sequences = find<QListWidget>("Sequences");
  ASSERT_EQ(sequences->count(), 1);
  sequences->setCurrentRow(0);
  sim().clear_frame_log();
  find<QPushButton>("PlaySequence")->click();
  EXPECT_TRUE(run_until([&] { return find<QLabel>("SequenceState")->text() == "nod played"; }));
  EXPECT_EQ(frames(), (Frames{"AA 0C 04 00 40 25", "AA 0C 04 00 20 38"}));  // 1200, then 1800
  find<QPushButton>("ExportSequence")->click();
  ASSERT_TRUE(QFile::exists(QDir(on_.folder()).filePath("nod.ext")));
  const ControlCore::ScriptCompile compiled = core().compileScript("nod.ext");
  EXPECT_TRUE(compiled.compiled) << compiled.listing.toStdString();
  EXPECT_FALSE(compiled.listing.contains("Error")) << compiled.listing.toStdString();
  EXPECT_TRUE(logged("panel | save sequence nod as script nod.ext | "));
}

TEST_F(HostWindowTest, ASensorValueAppearsWithItsPlot) {
  ASSERT_TRUE(run_until([&] { return find<QLabel>("Reading4")->text() == "321"; }));
  SensorPlot* plot = find<SensorPlot>("Plot4");
  EXPECT_GE(plot->sample_count(), 1u);
  EXPECT_EQ(plot->last_value(), 321);
  sim().set_input(12, 4, 700);
  ASSERT_TRUE(run_until([&] { return find<QLabel>("Reading4")->text() == "700"; }));
  EXPECT_GE(plot->sample_count(), 2u);
  EXPECT_EQ(plot->last_value(), 700);
}

TEST_F(HostWindowTest, ServoPositionsAreReadAndShown) {
  core().moveChannel(1, 1250);
  ASSERT_TRUE(run_until([&] { return find<QLabel>("Position1")->text() == "1250 us"; }));
  // Until a target is set there, the slider shows where the servo is.
  EXPECT_EQ(find<QSlider>("Slider1")->value(), 1250);
}

TEST_F(HostWindowTest, ReadingsNeverMoveAnythingAndWaitWhileAScriptRuns) {
  control_state().channel_table[5].state = 0;
  // Every channel and device read at least once: a servo, the sensor, device 13's errors.
  ASSERT_TRUE(run_until([&] {
    const Frames seen = frames();
    return contains(seen, "AA 0C 10 00") && contains(seen, "AA 0C 10 04") &&
           contains(seen, "AA 0D 21") && contains(seen, "AA 0D 13");
  })) << ::testing::PrintToString(frames());
  for (const std::string& frame : frames()) {
    const bool position_read = frame.rfind("AA 0C 10 0", 0) == 0 || frame == "AA 0D 10 02";
    const bool device_read =
        frame == "AA 0C 13" || frame == "AA 0C 21" || frame == "AA 0D 13" || frame == "AA 0D 21";
    EXPECT_TRUE(position_read || device_read) << frame;
    EXPECT_NE(frame, "AA 0C 10 05") << "the switch was read";
  }

  // While a script runs the panel sends nothing at all, and says why.
  control_state().engine.engine_idle = false;
  run_for(100);
  sim().clear_frame_log();
  find<QSlider>("Slider0")->setValue(2000);
  run_for(500);
  EXPECT_TRUE(frames().empty()) << ::testing::PrintToString(frames());
  EXPECT_TRUE(window_->panel().waiting_reason() == "a script runs");
  EXPECT_TRUE(
      log_rows().contains(
          "panel | Not sent while a script runs: move channel 0 (Channel1) to 2000 us | "));
  EXPECT_EQ(find<QLabel>("Position0")->text(), "not sent while a script runs");
  control_state().engine.engine_idle = true;
  EXPECT_TRUE(sent("AA 0C 10 04"));  // the readings go on
}

// A script's targets reach the panel as the script sets them, without a read: the panel shows
// where the script sends the servo, not where the user last put the slider.
TEST_F(HostWindowTest, WhileAScriptRunsThePanelShowsTheTargetsItSets) {
  QFile script(QDir(on_.folder()).filePath("swing.ext"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("M0 1000;\r\nD 1;\r\nM0 2000;\r\nD 1;\r\nE\r\n");
  script.close();
  find<QSlider>("Slider0")->setValue(1700);
  ASSERT_TRUE(sent("AA 0C 04 00 10 35"));  // 1700 us

  std::vector<int> shown;  // the slider before each statement
  QObject::connect(&core(), &ControlCore::scriptLine, window_.get(),
                   [&] { shown.push_back(find<QSlider>("Slider0")->value()); });
  EXPECT_EQ(core().runScriptFile("swing.ext"), ControlCore::ScriptOutcome::Finished);
  EXPECT_EQ(shown, (std::vector<int>{1700, 1000, 1000, 2000, 2000}));
  EXPECT_EQ(find<QSpinBox>("Target0")->value(), 2000);
}

// With the port closed nothing is sent, and the panel says so beside the control and in the log,
// not "sent".
TEST_F(HostWindowTest, WithThePortClosedAnActionIsRefusedBesideItsControl) {
  core().Close_Com_Port();
  find<QPushButton>("Switch5")->click();
  EXPECT_TRUE(
      run_until([&] { return find<QLabel>("SwitchState5")->text() == "not sent (port closed)"; }));
  EXPECT_FALSE(find<QPushButton>("Switch5")->isChecked());  // what the control holds
  find<QSlider>("Slider0")->setValue(1200);
  EXPECT_TRUE(run_until([&] { return find<QLabel>("Position0")->text() == "not sent (port closed)"; }));
  const QStringList rows = log_rows();
  EXPECT_TRUE(rows.contains(
      "panel | Not sent: the serial port is not open: turn switch channel 5 (Channel6) on | "))
      << rows.join('\n').toStdString();
  EXPECT_TRUE(rows.contains(
      "panel | Not sent: the serial port is not open: move channel 0 (Channel1) to 1200 us | "));
  EXPECT_FALSE(rows.contains("panel | turn switch channel 5 on | "));
}

TEST_F(HostWindowTest, ReadingsFollowTheTimingModeAndTheStatusBarSaysSo) {
  EXPECT_EQ(window_->panel().read_interval_ms(), 100);
  EXPECT_TRUE(run_until([&] {
    return find<QLabel>("TimingState")
        ->text()
        .startsWith("Timing: fast \u2014 the panel reads ten channels or devices a second");
  }));
  core().setTiming("compatible");
  EXPECT_EQ(window_->panel().read_interval_ms(), 1000);
  EXPECT_TRUE(run_until([&] {
    return find<QLabel>("TimingState")->text() ==
           "Timing: compatible \u2014 the panel reads one channel or device a second: each read "
           "holds the control 200 ms";
  }));
}

TEST_F(HostWindowTest, TheStatusBarShowsSerialServerAndClients) {
  EXPECT_TRUE(run_until([&] {
    // The device beside the words clients get.
    return find<QLabel>("SerialState")->text() ==
           QString("Serial: %1 (%2)").arg(core().Com_Connected(), core().serialDevice());
  }));
  EXPECT_EQ(find<QLabel>("ServerState")->text(), "Server: not listening");
  log_in_a_client();
  EXPECT_TRUE(run_until([&] {
    return find<QLabel>("ServerState")->text() ==
               QString("Server: listening on port %1").arg(core().listeningPort()) &&
           find<QLabel>("ClientsState")->text() == "Clients logged in: 1";
  }));
  EXPECT_TRUE(logged("connection | Client logged in from 127.0.0.1 (1 now) | "));
  // Closed, the port shows as closed once the panel's next read has failed on it.
  core().Close_Com_Port();
  EXPECT_TRUE(run_until([&] {
    return find<QLabel>("SerialState")->text() ==
           "Serial: port closed (" + core().serialDevice() + ")";
  })) << find<QLabel>("SerialState")->text().toStdString();
  EXPECT_TRUE(window_->panel().waiting_reason() == "the port is closed");
}

TEST_F(HostWindowTest, TheStatusBarShowsTheMqttBridgeOnlyWhenThereIsOne) {
  EXPECT_TRUE(find<QLabel>("MqttState")->isHidden());
  QString status = "MQTT: reaching broker.lan:1883";
  window_.reset();
  window_ = std::make_unique<HostWindow>(
      WindowServices{core(), {}, QString(), [&status] { return status; }});
  window_->show();
  EXPECT_TRUE(run_until([&] {
    return find<QLabel>("MqttState")->isVisible() &&
           find<QLabel>("MqttState")->text() == "MQTT: reaching broker.lan:1883";
  }));
  status = "MQTT: online, tessivo/arm/";
  EXPECT_TRUE(run_until([&] { return find<QLabel>("MqttState")->text() == status; }));
}

TEST_F(HostWindowTest, AMaestroErrorIsShownByNameUntilCleared) {
  core().invoke("MscommOutput", {QString("\x05")});  // a data byte where a command must start
  ASSERT_TRUE(run_until([&] {
    return find<QLabel>("Errors12")->text().contains("serial protocol error");
  })) << find<QLabel>("Errors12")->text().toStdString();
  find<QPushButton>("ClearErrors12")->click();
  EXPECT_EQ(find<QLabel>("Errors12")->text(), "errors: none seen");
  EXPECT_TRUE(run_until([&] { return find<QLabel>("Moving12")->text() == "still"; }));
}

TEST_F(HostWindowTest, TheLogTellsAClientsRequestsInWordsWithTheWireTextOnDemand) {
  window_->panel().set_live(false);
  log_in_a_client();
  client_->send("rr1-3--1500--0-ss1");
  EXPECT_TRUE(sent("AA 0C 04 03 70 2E"));
  EXPECT_TRUE(logged("client | move channel 3 (Channel4) to 1500 us | rr1-3--1500--0-ss1"))
      << log_rows().join("\n").toStdString();
  client_->send("rr1-4--0--2-ss1");
  ASSERT_TRUE(client_->wait_for("cr1-4--321--0-ss1"));
  EXPECT_TRUE(logged("client | read channel 4 (Channel5): 321 | rr1-4--0--2-ss1"));
  client_->send("rr1-3--0--2-ss1");
  ASSERT_TRUE(client_->wait_for("cr1-3--6000--0-ss1"));
  EXPECT_TRUE(logged("client | read channel 3 (Channel4): 1500 us | rr1-3--0--2-ss1"));
  // The same reading twice sends the same reply text: the second read still gets its value.
  client_->send("rr1-4--0--2-ss1");
  EXPECT_TRUE(run_until(
      [&] { return log_rows().count("client | read channel 4 (Channel5): 321 | rr1-4--0--2-ss1") == 2; }));

  // The wire text is a column shown on demand; the filter looks at the words and the wire.
  EventLogView& log = window_->log();
  EXPECT_FALSE(log.wire_shown());
  log.set_wire_shown(true);
  EXPECT_TRUE(log.wire_shown());
  log.set_filter_text("read");
  for (const QString& row : log_rows()) EXPECT_TRUE(row.contains("read")) << row.toStdString();
  EXPECT_EQ(log_rows().size(), 3);
  log.set_filter_text("1500--0");
  EXPECT_EQ(log_rows(), QStringList{"client | move channel 3 (Channel4) to 1500 us | rr1-3--1500--0-ss1"});
  log.set_filter_text("");
  log.set_source_filter(4);  // connection
  EXPECT_EQ(log_rows(), QStringList{"connection | Client logged in from 127.0.0.1 (1 now) | "});
}

// In compatible timing an exchange serves events while it collects its reply: the panel's reads
// and controls wait for it to end, so that every client reply stays whole.
TEST_F(HostWindowTest, ThePanelNeverTalksInsideAClientsExchange) {
  core().setTiming("compatible");
  core().moveChannel(3, 1500);
  // Replies that come after the exchange's first look: it serves events before they are in.
  sim().set_reply_delay(std::chrono::milliseconds(50));
  log_in_a_client();
  // The user works the panel all the while.
  int moves = 0;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout,
                   [&] { find<QSlider>("Slider0")->setValue(++moves % 2 == 0 ? 1000 : 1300); });
  user.start(15);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    client_->send("rr1-4--0--2-ss1rr1-3--0--2-ss1");
    ASSERT_TRUE(client_->wait_for("cr1-4--321--0-ss1"));
    ASSERT_TRUE(client_->wait_for("cr1-3--6000--0-ss1"));
    client_->clear();
  }
  user.stop();
  // The panel's moves wait while the client's requests do (a waiting request goes first) and
  // take the newest value meanwhile: where the user left the slider goes out.
  const char* last = moves % 2 == 0 ? "AA 0C 04 00 20 1F" : "AA 0C 04 00 50 28";  // 1000, 1300
  EXPECT_TRUE(run_until([&] { return contains(frames(), last); }))
      << ::testing::PrintToString(frames());
  EXPECT_TRUE(logged("client | read channel 4 (Channel5): 321 | rr1-4--0--2-ss1"));
}

TEST_F(HostWindowTest, TheLogSaysWhenTheControlDoesNotReportRequests) {
  core().setEnable_Events(false);
  EXPECT_TRUE(log_rows().contains(
      "host | Enable_Events is off: the control does not report the requests clients send | "));
}

// The host's own lines are logged as they come; the control's events the window tells once,
// in the words the headless host prints too.
TEST_F(HostWindowTest, TheHostsOwnLinesAndEachEventAreLoggedOnce) {
  window_->append_line("Listening on port 4455");
  EXPECT_TRUE(log_rows().contains("host | Listening on port 4455 | "));
  core().Close_Com_Port();
  core().Open_Com_Port();
  const QString opened = QString("host | Serial port: %1 (%2) | ")
                             .arg(core().Com_Connected(), core().serialDevice());
  EXPECT_TRUE(opened.contains("Connected to Port#")) << opened.toStdString();
  EXPECT_EQ(log_rows().count(opened), 1) << log_rows().join("\n").toStdString();
  // A device that does not open: the row names it and the Maestros there are instead.
  core().Close_Com_Port();
  core().setSerialDeviceOverride("/nonexistent/ttyACM9");
  core().Open_Com_Port();
  const QStringList rows = log_rows();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const QString& row) {
    return row == "host | Serial port: Not Connected (/nonexistent/ttyACM9); no Maestro is "
                  "plugged in | " ||
           row.startsWith("host | Serial port: Not Connected (/nonexistent/ttyACM9); Maestro "
                          "command ports plugged in: ");
  })) << rows.join("\n").toStdString();
}

TEST_F(HostWindowTest, RunsFromTheCompilerWindowReachTheControl) {
  // The window gives the compiler window the control's Maestro operations while it is open.
  ASSERT_TRUE(compiler_maestro());
  compiler_maestro()("maestro_set_target", {1, 12, 1700, 0});
  EXPECT_TRUE(sent("AA 0C 04 01 10 35"));
  window_.reset();
  EXPECT_FALSE(compiler_maestro());
}

// Save Settings with the configuration on a full disk or in a folder the host may not write
// in: the log says what happened in the system's words and that the old file is unchanged.
struct SettingsFault {
  const char* name;
  const char* reason;
  bool disk_full;  // else a folder that may not be written in
};

class SaveSettingsFault : public HostWindowTest,
                          public ::testing::WithParamInterface<SettingsFault> {};

TEST_P(SaveSettingsFault, SaysWhyAndKeepsTheFile) {
  const SettingsFault& fault = GetParam();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const std::string folder = home.filePath("settings").toStdString();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  struct Writable {  // again, so that the folder can be removed
    std::string folder;
    ~Writable() { ::chmod(folder.c_str(), 0700); }
  } writable{folder};
  testing::SmallFilesystem disk;
  if (fault.disk_full) {
    if (const std::string why = disk.mount(folder); !why.empty()) GTEST_SKIP() << why;
  }
  const std::string path = folder + "/robot.ini";
  const QByteArray before = "[RobotControl]\nCom_Port=5\n";
  {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(before), before.size());
  }
  // What the host gives its window: the settings written to the configuration file.
  auto save = [this, path](std::string& error) {
    try {
      IniPropertyBag bag(path);
      core().writeProperties(bag);
      return true;
    } catch (const ControlError& e) {
      error = e.what();
      return false;
    }
  };
  HostWindow window(WindowServices{core(), save, QString::fromStdString(path)});
  QAction* action = nullptr;
  for (QAction* each : window.findChildren<QAction*>())
    if (each->text() == "Save Settings") action = each;
  ASSERT_NE(action, nullptr);

  std::optional<testing::WithoutRootRights> unprivileged;
  if (fault.disk_full) {
    ASSERT_TRUE(disk.fill());
  } else {
    // The file may be written, the folder beside it not; nobody may pass through home.
    ASSERT_EQ(::chmod(home.path().toLocal8Bit().constData(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    unprivileged.emplace();
    if (const std::string why = testing::WithoutRootRights::unless_refused(folder); !why.empty())
      GTEST_SKIP() << why;
  }
  action->trigger();
  unprivileged.reset();
  EXPECT_TRUE(window.log().shown_rows().contains(
      QString::fromStdString("host | Saving settings failed: property bag " + path +
                             ": cannot save the file (") +
      fault.reason + "); the old file is unchanged | "))
      << window.log().shown_rows().join("\n").toStdString();
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SaveSettingsFault,
    ::testing::Values(SettingsFault{"DiskFull", "No space left on device", true},
                      SettingsFault{"ReadOnlyFolder", "Permission denied", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessivo::host
