// dranvek-client against a real tessivo-host that drives maestro-sim, the Maestro emulator, all
// three as the separate programs a user starts: what the client says the host has done is
// what the controller received.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "system/system_support.h"

namespace tessivo::system_test {
namespace {

// The line maestro-sim logs for a set-target frame of device 12: [us] microseconds on [ch].
QByteArray target_frame(int ch, int us) {
  const int quarters = us * 4;
  return QString::asprintf("AA 0C 04 %02X %02X %02X", ch, quarters & 0x7F, (quarters >> 7) & 0x7F)
      .toLatin1();
}

class DranvekClientOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.valid());
    // Wire channel 4 is a sensor, 5 a switch, the others servos; the host reports 0..5.
    ASSERT_TRUE(host.configure(base_config(2, "Channel6_Type=1\n")));
    ASSERT_TRUE(sim.start({"--log", host.path("frames.log"), "--input", "4=700"}));
    port = host.start({"--serial-device", sim.path(), "--web", "127.0.0.1:0"});
    ASSERT_GT(port, 0) << host.output().constData() << host.errors().constData();
    ASSERT_TRUE(host.wait_for_output("Com_Connected Connected")) << host.output().constData();
    const QByteArray web = "Web panel on http://127.0.0.1:";
    ASSERT_TRUE(host.wait_for_output(web)) << host.output().constData();
    const QByteArray out = host.output();
    web_port = out.mid(out.indexOf(web) + web.size()).split('/').first().toInt();
    ASSERT_GT(web_port, 0) << out.constData();
  }

  struct Result {
    int code = -1;
    std::string out;
    std::string err;
  };

  Result client(const QStringList& command) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DRANVEK_PASSWORD", kPassword);
    tool.setProcessEnvironment(env);
    tool.start(DRANVEK_CLIENT_PATH,
               QStringList{"--port", QString::number(port), "--timeout", "10000"} + command);
    Result r;
    if (!tool.waitForFinished(60000)) {
      tool.kill();
      tool.waitForFinished(5000);
      return r;
    }
    r.code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
    r.out = tool.readAllStandardOutput().toStdString();
    r.err = tool.readAllStandardError().toStdString();
    return r;
  }

  // How often the emulator has received [frame]. The host writes a frame before it answers
  // the next request; the grace covers only the emulator's own log write.
  int frames(const QByteArray& frame, int expected) {
    const auto count = [&] {
      return static_cast<int>(read_file(host.path("frames.log")).split('\n').count(frame));
    };
    for (int i = 0; i < 100 && count() < expected; ++i) QThread::msleep(20);
    return count();
  }

  static bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  }

  SimProcess sim;  // outlives the host, which holds its terminal open
  HostRun host;
  int port = -1;
  int web_port = -1;
};

TEST_F(DranvekClientOnHost, RequestsSentAtOnceAreAllCarriedOutBeforeTheExit) {
  const Result r = client({"--repeat", "10", "--interval", "0", "move", "0", "1600"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(frames(target_frame(0, 1600), 10), 10) << read_file(host.path("frames.log")).data();

  // An old command line with --linger still works, and waits for the host just the same.
  const Result old =
      client({"--linger", "0", "--repeat", "3", "--interval", "0", "move", "1", "1700"});
  ASSERT_EQ(old.code, 0) << old.err;
  EXPECT_EQ(frames(target_frame(1, 1700), 3), 3);
}

TEST_F(DranvekClientOnHost, RunScriptReturnsOnceTheHostHasServedIt) {
  // Slot 0 runs for a while and ends on 1800 us; slot 1 does not compile (a jump to a label
  // that does not exist), so none of it runs; slot 5 has no file.
  ASSERT_TRUE(write_file(host.path("script1.ext"), "M 0 1200;\nD 1500;\nM 0 1800;\nE\n"));
  ASSERT_TRUE(write_file(host.path("script2.ext"), "M 0 1300;\nG nowhere;\nE\n"));
  const std::string served_tail =
      " (the script ran, or the slot had nothing to run: its file is missing or did not "
      "compile; the host does not tell which)\n";
  struct Row {
    const char* slot;
    QByteArray frame;  // the frame the run must or must not have left
    int count;
  };
  const std::vector<Row> rows = {
      {"0", target_frame(0, 1800), 1},  // the script had run to its end
      {"1", target_frame(0, 1300), 0},  // nothing of it ran
      {"5", target_frame(0, 1800), 1},  // nothing ran
  };
  for (const Row& row : rows) {
    const Result r = client({"run-script", row.slot});
    EXPECT_EQ(r.code, 0) << row.slot << ": " << r.err;
    EXPECT_EQ(r.out,
              "the host has served the run request for slot " + std::string(row.slot) + served_tail)
        << row.slot;
    EXPECT_EQ(frames(row.frame, row.count), row.count) << row.slot;
  }
  const Result position = client({"position", "0"});
  EXPECT_EQ(position.out, "0:1800\n") << position.err;

  const Result stop = client({"stop-script"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(has(stop.out, "the host has served the stop request")) << stop.out;
}

// stop-all speaks the host's web API: it is taken during a script's wait, ends the script and
// turns every servo's pulses off.
TEST_F(DranvekClientOnHost, StopAllEndsAScriptDuringItsWaitAndTurnsTheServosOff) {
  ASSERT_TRUE(write_file(host.path("script1.ext"), "M 0 1200;\nD 32767;\nM 0 1800;\nE\n"));
  QProcess run;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DRANVEK_PASSWORD", kPassword);
  run.setProcessEnvironment(env);
  run.start(DRANVEK_CLIENT_PATH, {"--port", QString::number(port), "run-script", "0"});
  ASSERT_EQ(frames(target_frame(0, 1200), 1), 1) << host.output().constData();
  const Result r = client({"--web-port", QString::number(web_port), "stop-all"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("stopped everything: the running script stopped; pulses off on channels 0,1,2,3,", 0), 0u)
      << r.out;
  ASSERT_TRUE(run.waitForFinished(30000)) << "the script went on";
  EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().constData();
  EXPECT_EQ(frames(target_frame(0, 0), 1), 1);
  EXPECT_EQ(frames(target_frame(1, 0), 1), 1);
  EXPECT_EQ(frames(target_frame(0, 1800), 0), 0);
  // Again, with nothing running: said so, as JSON.
  const Result json = client({"--web-port", QString::number(web_port), "--json", "stop-all"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(has(json.out, "\"scriptStopped\":false")) << json.out;
  EXPECT_EQ(json.out.rfind("{\"channels\":[0,1,", 0), 0u) << json.out;
  // No web API on that port: a clear refusal.
  const Result none =
      client({"--timeout", "500", "--web-port", QString::number(port), "stop-all"});
  EXPECT_NE(none.code, 0);
  EXPECT_FALSE(none.err.empty());
}

TEST_F(DranvekClientOnHost, ShowsPositionsInMicrosecondsAndWarnsOfClampedTargets) {
  struct Row {
    const char* target;
    std::string warning;  // empty for none
    std::string position;
    std::string raw;
  };
  const std::vector<Row> rows = {
      {"1500", "", "3:1500\n", "3:6000\n"},
      {"3000", "the host will clamp it to 2400 us", "3:2400\n", "3:9600\n"},
      {"50", "the host will clamp it to 100 us", "3:100\n", "3:400\n"},
  };
  for (const Row& row : rows) {
    const Result move = client({"move", "3", row.target});
    EXPECT_EQ(move.code, 0) << row.target << ": " << move.err;
    if (row.warning.empty()) {
      EXPECT_EQ(move.err, "") << row.target;
    } else {
      EXPECT_TRUE(has(move.err, row.warning)) << row.target << ": " << move.err;
    }
    EXPECT_EQ(client({"position", "3"}).out, row.position) << row.target;
    EXPECT_EQ(client({"--raw", "position", "3"}).out, row.raw) << row.target;
  }
  // A sensor reads as it is.
  const Result sensor = client({"sensor", "4"});
  EXPECT_EQ(sensor.code, 0) << sensor.err;
  EXPECT_EQ(sensor.out, "4:700\n");
}

TEST_F(DranvekClientOnHost, ReadsThatTheHostWouldActOnAreRefusedUnlessForced) {
  ASSERT_EQ(client({"move", "3", "1500"}).code, 0);
  ASSERT_EQ(client({"on", "5"}).code, 0);
  struct Row {
    QStringList args;
    std::string said;
    QByteArray request;  // what the host must never have received
  };
  const std::vector<Row> rows = {
      {{"sensor", "3"}, "channel 3 is a servo channel", "MsgArrived rr1-3--0--0-ss1"},
      {{"sensor", "5"}, "channel 5 is a switch channel", "MsgArrived rr1-5--0--0-ss1"},
      {{"position", "5"}, "channel 5 is a switch channel", "MsgArrived rr1-5--0--2-ss1"},
      {{"position", "7"},
       "the host reports the types of channels 0 to 5 only",
       "MsgArrived rr1-7--0--2-ss1"},
  };
  for (const Row& row : rows) {
    const Result r = client(row.args);
    const std::string name = row.args.join(' ').toStdString();
    EXPECT_EQ(r.code, 2) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_TRUE(has(r.err, row.said)) << name << ": " << r.err;
    EXPECT_FALSE(host.output().contains(row.request)) << name;
  }
  // Nothing moved or switched.
  EXPECT_EQ(client({"position", "3"}).out, "3:1500\n");
  EXPECT_TRUE(has(client({"settings"}).out, "5:Switch:on\n"));

  // Forced, the reads go out and the host acts on them as the client says.
  const Result servo = client({"--force", "sensor", "3"});
  EXPECT_EQ(servo.code, 0) << servo.err;
  EXPECT_TRUE(has(servo.err, "the host moves it to 100 us instead of reading it")) << servo.err;
  EXPECT_TRUE(host.output().contains("MsgArrived rr1-3--0--0-ss1"));
  EXPECT_EQ(client({"position", "3"}).out, "3:100\n");
  const Result toggle = client({"--force", "position", "5"});
  EXPECT_EQ(toggle.code, 0) << toggle.err;
  EXPECT_TRUE(has(toggle.err, "switches it off")) << toggle.err;
  EXPECT_TRUE(has(client({"settings"}).out, "5:Switch:off\n"));
}

}  // namespace
}  // namespace tessivo::system_test
