// Script run and stop requests end to end: a client logs in over loopback and asks the control
// core to run its script slots; the control compiles the slot's file from the working folder and
// runs it against the emulator, whose frame log shows what reached the line.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ControlState.h"
#include "support/CoreOnEmulator.h"
#include "support/FileFaults.h"
#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

using testing::CoreOnEmulator;
using testing::CoreSetup;
using Frames = std::vector<std::string>;

constexpr int kWaitMs = 15000;  // generous: every Maestro exchange takes 200 ms

// Runs the thread's events (the server lives on this thread) until [done] holds.
bool pump_until(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QTest::qWait(2);
  }
  return true;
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
  bool wait_for(const std::string& text, int timeout_ms = kWaitMs) {
    return pump_until([&] { return received_.find(text) != std::string::npos; }, timeout_ms);
  }
  const std::string& received() const { return received_; }
  QTcpSocket& socket() { return socket_; }
  std::string take() {
    std::string text;
    text.swap(received_);
    return text;
  }

 private:
  QTcpSocket socket_;
  std::string received_;
};

// The frames the scripts below send, as the emulator logs them (targets in quarter-us).
constexpr const char* kTarget1At1500Dev12 = "AA 0C 04 01 70 2E";
constexpr const char* kTarget2At1200Dev12 = "AA 0C 04 02 40 25";
constexpr const char* kSpeed3At10Dev12 = "AA 0C 07 03 0A 00";
constexpr const char* kTargets0And1Dev12 = "AA 0C 1F 02 00 70 2E 40 25";
constexpr const char* kTarget4At1000Dev12 = "AA 0C 04 04 20 1F";
constexpr const char* kTarget0At1500Dev13 = "AA 0D 04 00 70 2E";
constexpr const char* kTarget1At1500Dev13 = "AA 0D 04 01 70 2E";
// The marker request: a position read of servo channel 3, answered with a data reply.
constexpr const char* kReadChannel3 = "rr1-3--0--2-ss1";
constexpr const char* kReadChannel3Frame = "AA 0C 10 03";

std::string run_request(int f1, int slot) {
  return "rr1-" + std::to_string(f1) + "--0--" + std::to_string(270 + slot) + "-ss1";
}

class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override { bring_up(); }

  void TearDown() override {
    client_.reset();
    if (on_) on_->core().TCP_Close();
    on_.reset();
  }

  void bring_up() {
    on_ = std::make_unique<CoreOnEmulator>(
        CoreSetup{.devices = {12, 13}, .timing = QStringLiteral("compatible")});
    sim_ = &on_->sim();
    work_ = on_->folder();
    ASSERT_TRUE(QDir(work_).mkpath("sub"));

    control_ = &on_->core();
    control_->setProperty("Password", "Secret");
    control_->setProperty("TCP_Port", 0);
    control_->setProperty("User_Limit", 1);
    control_->TCP_Listen();
    ASSERT_NE(control_->listeningPort(), 0);

    client_ = std::make_unique<Client>(control_->listeningPort());
    ASSERT_TRUE(client_->wait_for("sendchkpass"));
    client_->send("SECRET");
    ASSERT_TRUE(client_->wait_for("readytogo"));
    client_->take();
    sim_->clear_frame_log();
  }

  void write_script(const QString& name, const std::vector<std::string>& lines,
                    const QString& folder = {}) {
    QFile file((folder.isEmpty() ? work_ : folder) + "/" + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const std::string& line : lines) file.write((line + "\r\n").c_str());
  }

  // Sends the marker read and waits for its reply: every request sent before it has then
  // been handled, as the poll serves one request at a time.
  void read_marker() {
    client_->send(kReadChannel3);
    ASSERT_TRUE(client_->wait_for("--0-ss1"));
    const std::string reply = client_->take();
    EXPECT_EQ(reply.rfind("cr1-3--", 0), 0u) << reply;
    EXPECT_EQ(reply.find("cr1-", 1), std::string::npos) << "one reply only: " << reply;
  }

  // Calls [action] once, from an event served while a script runs and [ready] holds: the
  // server runs a script inside one event, so only events nested in it see the run.
  void during_run(std::function<bool()> ready, std::function<void()> action) {
    probe_.setInterval(5);
    QObject::disconnect(&probe_, &QTimer::timeout, nullptr, nullptr);  // one action at a time
    QObject::connect(&probe_, &QTimer::timeout, [this, ready, action] {
      if (control_state().engine.engine_idle || !ready()) return;
      probe_.stop();
      action();
    });
    probe_.start();
  }

  QString work_;
  QTimer probe_;
  std::unique_ptr<CoreOnEmulator> on_;
  ControlCore* control_ = nullptr;  // on_'s
  sim::MaestroSim* sim_ = nullptr;  // on_'s
  std::unique_ptr<Client> client_;
};

TEST_F(ScriptRunTest, RunRequestRunsScriptname1AndTheLineCarriesItsFramesInOrder) {
  // Moves, a speed, a multiple-target move, a loop of two rounds (limit 1) and a device
  // change that applies to the line after it.
  write_script("script1.ext", {"M1 1500 2 1200;", "V3 10;", "A0 2 1500 1200;", "N1;", ":top;",
                               "M4 1000;", "G top;", "K13;", "M0 1500;", "E"});
  const Frames expected = {kTarget1At1500Dev12, kTarget2At1200Dev12, kSpeed3At10Dev12,
                           kTargets0And1Dev12,  kTarget4At1000Dev12, kTarget4At1000Dev12,
                           kTarget0At1500Dev13};
  client_->send(run_request(0, 0));
  read_marker();  // its reply is the only text the client gets: a run is never answered
  Frames with_marker = expected;
  with_marker.push_back(kReadChannel3Frame);
  EXPECT_EQ(sim_->frame_log(), with_marker);
  EXPECT_TRUE(control_state().engine.engine_idle);
}

TEST_F(ScriptRunTest, FastTimingSendsTheSameFramesAndKeepsTheScriptsOwnDelays) {
  write_script("script1.ext", {"M1 1500 2 1200;", "V3 10;", "A0 2 1500 1200;", "N1;", ":top;",
                               "M4 1000;", "D 300;", "G top;", "K13;", "M0 1500;", "E"});
  control_->setTiming("fast");
  EXPECT_EQ(control_->timing(), "fast");
  QElapsedTimer run;
  run.start();
  client_->send(run_request(0, 0));
  read_marker();
  // Two rounds of the loop: the script's own waits are kept whatever the timing.
  EXPECT_GE(run.elapsed(), 600);
  EXPECT_EQ(sim_->frame_log(),
            (Frames{kTarget1At1500Dev12, kTarget2At1200Dev12, kSpeed3At10Dev12, kTargets0And1Dev12,
                    kTarget4At1000Dev12, kTarget4At1000Dev12, kTarget0At1500Dev13,
                    kReadChannel3Frame}));
  EXPECT_THROW(control_->setTiming("quick"), std::exception);
  EXPECT_EQ(control_->timing(), "fast");
  control_->setTiming("compatible");
}

TEST_F(ScriptRunTest, RequestSentDuringARunIsServedAfterTheScriptEnds) {
  write_script("script1.ext", {"M1 1500;", "M2 1200;", "M4 1000;", "E"});
  // The run happens inside one tick of the server's timer; the read goes out from an event
  // that the running script's yields serve, once its first frame is on the line.
  size_t frames_when_sent = 0;
  during_run([&] { return !sim_->frame_log().empty(); },
             [&] {
               frames_when_sent = sim_->frame_log().size();
               client_->send(kReadChannel3);
             });
  client_->send(run_request(0, 0));
  ASSERT_TRUE(client_->wait_for("--0-ss1"));
  EXPECT_GE(frames_when_sent, 1u);
  EXPECT_LT(frames_when_sent, 3u);
  // When the reply arrives, the script's frames all precede the read's.
  EXPECT_EQ(sim_->frame_log(), (Frames{kTarget1At1500Dev12, kTarget2At1200Dev12,
                                       kTarget4At1000Dev12, kReadChannel3Frame}));
  EXPECT_TRUE(control_state().engine.engine_idle);
  EXPECT_EQ(client_->received().rfind("cr1-3--", 0), 0u) << client_->received();
}

TEST_F(ScriptRunTest, RunRequestForChannel5RunsAgainstThatChannelsDevice) {
  control_->setProperty("Channel6_Dev", 13);  // wire channel 5
  write_script("script1.ext", {"M1 1500;", "E"});
  const int16_t device_before = control_state().current_device;
  client_->send(run_request(5, 0));
  read_marker();
  EXPECT_EQ(sim_->frame_log(), (Frames{kTarget1At1500Dev13, kReadChannel3Frame}));
  EXPECT_EQ(control_state().current_device, device_before);
}

TEST_F(ScriptRunTest, FailingCompileRunsNothingAndSendsNothing) {
  const struct {
    const char* name;
    bool write_file;
    std::vector<std::string> lines;
  } rows[] = {
      {"missing file", false, {}},
      {"no end statement", true, {"M1 1500;", "M2 1500;"}},
      {"end not last", true, {"M1 1500;", "E", "M2 1500;"}},
      {"missing label", true, {"M1 1500;", "G nowhere;", "E"}},
      {"empty file", true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(work_ + "/script1.ext");
    if (row.write_file) write_script("script1.ext", row.lines);
    sim_->clear_frame_log();
    client_->send(run_request(0, 0));
    read_marker();
    EXPECT_EQ(sim_->frame_log(), Frames{kReadChannel3Frame});
    EXPECT_FALSE(control_state().engine.compile_ok);
    EXPECT_TRUE(control_state().engine.engine_idle);
  }
}

// A file larger than any script can be (2000 lines of 32767 characters and their CR LF) is
// refused unread: the request does what it does for a missing file, nothing, and no reply.
TEST_F(ScriptRunTest, AFileLargerThanAScriptCanBeDoesNotRunAndSendsNothing) {
  constexpr std::int64_t kLimit = 65538000;
  const struct {
    const char* name;
    std::int64_t size;
    bool runs;
  } rows[] = {
      {"at the limit", kLimit, true},
      {"one byte over", kLimit + 1, false},
      {"a quarter gigabyte", std::int64_t{256} << 20, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A move and the end, then zeros (a line that is not a statement) up to the size.
    ASSERT_TRUE(testing::make_sparse_file((work_ + "/script1.ext").toStdString(), row.size,
                                          "M1 1500;\r\nE\r\n"));
    sim_->clear_frame_log();
    client_->send(run_request(0, 0));
    read_marker();  // the only text the client gets
    const Frames expected =
        row.runs ? Frames{kTarget1At1500Dev12, kReadChannel3Frame} : Frames{kReadChannel3Frame};
    EXPECT_EQ(sim_->frame_log(), expected);
    EXPECT_EQ(control_state().engine.compile_ok, row.runs);
    EXPECT_EQ(control_state().engine.listing.empty(), !row.runs);
    EXPECT_TRUE(control_state().engine.engine_idle);
  }
}

TEST_F(ScriptRunTest, StopRequestWhileIdleDoesNotAffectTheNextRun) {
  write_script("script1.ext", {"M1 1500;", "M2 1200;", "E"});
  client_->send("rr1-0--0--269-ss1");
  read_marker();
  EXPECT_EQ(client_->received(), "");
  sim_->clear_frame_log();
  client_->send(run_request(0, 0));
  read_marker();
  EXPECT_EQ(sim_->frame_log(),
            (Frames{kTarget1At1500Dev12, kTarget2At1200Dev12, kReadChannel3Frame}));
  EXPECT_FALSE(control_state().engine.stop_requested);
}

TEST_F(ScriptRunTest, StopRequestSentDuringARunEndsTheScriptBeforeItsNextStep) {
  const struct {
    const char* what;
    std::vector<std::string> script;
  } cases[] = {
      {"a long D", {"M1 1500;", "D 32767;", "M2 1200;", "E"}},
      {"a loop of moves", {"N 32767;", ":top;", "M1 1500;", "M2 1200;", "G top;", "E"}},
      {"a D inside a GoSub", {"G main;", ":sub;", "M1 1500;", "D 32767;", "R;", ":main;",
                              "J sub;", "M2 1200;", "E"}},
      {"a B line's delay", {"M1 1500;", "B 1 D 32767;", "M2 1200;", "E"}},
  };
  for (const auto& [timing, c] : [&] {
         std::vector<std::pair<const char*, decltype(cases[0])>> runs;
         for (const char* timing : {"compatible", "fast"})
           for (const auto& c : cases) runs.emplace_back(timing, c);
         return runs;
       }()) {
    SCOPED_TRACE(std::string(timing) + ": " + c.what);
    control_->setTiming(timing);
    write_script("script1.ext", c.script);
    sim_->clear_frame_log();
    // The stop and a read behind it go out once the script's first frame is on the line,
    // from another thread, as from a client elsewhere: the control's thread may be in a wait
    // that handles no events.
    const int fd = static_cast<int>(client_->socket().socketDescriptor());
    std::thread stopper([this, fd] {
      sim_->wait_for_frames(1, std::chrono::seconds(10));
      const std::string text = std::string("rr1-0--0--269-ss1") + kReadChannel3;
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    });
    QElapsedTimer run;
    run.start();
    client_->send(run_request(0, 0));
    const bool answered = client_->wait_for("--0-ss1");
    stopper.join();
    ASSERT_TRUE(answered);
    EXPECT_LT(run.elapsed(), 10000);  // not the script's 32 s or its endless loop
    client_->take();
    const Frames frames = sim_->frame_log();
    ASSERT_GE(frames.size(), 2u) << ::testing::PrintToString(frames);
    // In fast timing a loop of moves sends many frames before the other thread's stop
    // arrives, but not all of its 32767 rounds; every other run stops at the step it was in.
    if (std::string(timing) == "compatible" || std::string(c.what) != "a loop of moves") {
      EXPECT_LE(frames.size(), 4u);
    } else {
      EXPECT_LT(frames.size(), 2u * 32767u);
    }
    EXPECT_EQ(frames.front(), kTarget1At1500Dev12);
    EXPECT_EQ(frames.back(), kReadChannel3Frame);  // the read waited its turn
    EXPECT_TRUE(control_state().engine.engine_idle);
  }

  // The stop request itself, served once the script had ended, leaves the next run alone.
  control_->setTiming("compatible");
  write_script("script1.ext", {"M1 1500;", "M2 1200;", "E"});
  sim_->clear_frame_log();
  client_->send(run_request(0, 0));
  read_marker();
  EXPECT_EQ(sim_->frame_log(),
            (Frames{kTarget1At1500Dev12, kTarget2At1200Dev12, kReadChannel3Frame}));
}

TEST_F(ScriptRunTest, SlotsOneToFiveSelectScriptname2To6AndOtherSlotsAreRefused) {
  for (int slot = 0; slot <= 5; ++slot) {
    const QString name = QString("slot%1.ext").arg(slot);
    write_script(name, {"M" + std::to_string(slot) + " 1500;", "E"});
    control_->setProperty(qPrintable(QString("Scriptname%1").arg(slot + 1)), name);
  }
  for (int slot = 0; slot <= 5; ++slot) {
    SCOPED_TRACE(slot);
    sim_->clear_frame_log();
    client_->send(run_request(0, slot));
    read_marker();
    char frame[32];
    std::snprintf(frame, sizeof frame, "AA 0C 04 %02X 70 2E", slot);
    EXPECT_EQ(sim_->frame_log(), (Frames{frame, kReadChannel3Frame}));
  }
  for (int slot : {6, 7, 100, 32767 - 270}) {
    SCOPED_TRACE(slot);
    sim_->clear_frame_log();
    client_->send(run_request(0, slot));
    read_marker();
    EXPECT_EQ(sim_->frame_log(), Frames{kReadChannel3Frame});
  }
  for (int slot : {-1, 6, 32767, -32768}) {
    EXPECT_FALSE(control_->invoke("compiler_trigger", {slot}).toBool()) << slot;
  }
  EXPECT_TRUE(control_->invoke("compiler_trigger", {5}).toBool());
}

TEST_F(ScriptRunTest, NamesThatLeaveTheWorkingFolderAreRefused) {
  const std::vector<std::string> script = {"M1 1500;", "E"};
  write_script("outside.ext", script, on_->outside_folder());
  write_script("inside.ext", script);
  const struct {
    const char* label;
    QString name;
    bool runs;
  } rows[] = {
      {"plain name", "inside.ext", true},
      {"parent folder", "../outside.ext", false},
      {"parent inside the name", "sub/../inside.ext", false},
      {"absolute path to a script", work_ + "/inside.ext", false},
      {"system file", "/etc/passwd", false},
      {"folder", "sub", false},
      {"blank", "   ", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    control_->setProperty("Scriptname1", row.name);
    EXPECT_EQ(control_->invoke("compiler_trigger", {0}).toBool(), row.runs);
    sim_->clear_frame_log();
    client_->send(run_request(0, 0));
    read_marker();
    const Frames expected =
        row.runs ? Frames{kTarget1At1500Dev12, kReadChannel3Frame} : Frames{kReadChannel3Frame};
    EXPECT_EQ(sim_->frame_log(), expected);
  }
}

}  // namespace
}  // namespace tessivo
