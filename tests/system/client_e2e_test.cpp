// dranvek-client against a running tessivo-host with its built-in emulator, both as the
// separate programs a user starts.
#include <gtest/gtest.h>

#include "system/system_support.h"

namespace tessivo::system_test {
namespace {

// Runs the command-line client as a child process against a freshly started host and checks its
// exit codes, its printed output and the host's wire log. SetUp configures the host, starts it on
// its emulator and keeps the port it returns. The client helper then passes that port to every
// run, so a test issues commands only after SetUp has succeeded. Servo state lives in the host,
// which is why a position set by one client process can be read back by the next.
class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.valid());
    ASSERT_TRUE(host.configure(base_config(2)));
    port = host.start({"--simulate", "--log-wire"});
    ASSERT_GT(port, 0) << host.output().constData() << host.errors().constData();
    ASSERT_TRUE(host.wait_for_output("Com_Connected Connected")) << host.output().constData();
  }

  struct Result {
    int code = -1;
    QByteArray out;
    QByteArray err;
  };

  // The password travels in the environment, not in the arguments. A code of -1 means the run did
  // not finish within 60 s, and its output is then left empty.
  Result client(const QStringList& command, const QByteArray& password = kPassword) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DRANVEK_PASSWORD", QString::fromLatin1(password));
    tool.setProcessEnvironment(env);
    // The common options come first, so a command list may itself begin with further options, such
    // as --raw, before its verb.
    tool.start(TESSIVO_DRANVEK_CLIENT, QStringList{"--port", QString::number(port), "--timeout",
                                                   "10000", "--linger", "1500"} +
                                           command);
    Result r;
    if (!tool.waitForFinished(60000)) {
      tool.kill();
      tool.waitForFinished(5000);
      return r;
    }
    // exitCode() is only meaningful after a normal exit, so a crash is reported as -2.
    r.code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
    r.out = tool.readAllStandardOutput();
    r.err = tool.readAllStandardError();
    return r;
  }

  HostRun host;
  int port = -1;
};

TEST_F(ClientEndToEnd, MovesAServoReadsItBackAndReadsASensor) {
  const Result move = client({"move", "3", "1500"});
  ASSERT_EQ(move.code, 0) << move.err.constData();
  // The request carries the 1500 as typed; only the reading comes back in quarters, 1500 * 4 =
  // 6000.
  EXPECT_TRUE(host.wait_for_output("MsgArrived rr1-3--1500--0-ss1")) << host.output().constData();

  // The emulator holds targets in quarter-microseconds and reports them so; the client
  // prints microseconds, or the wire value with --raw.
  const Result position = client({"position", "3"});
  ASSERT_EQ(position.code, 0) << position.err.constData();
  EXPECT_EQ(position.out.trimmed(), "3:1500");
  const Result raw = client({"--raw", "position", "3"});
  ASSERT_EQ(raw.code, 0) << raw.err.constData();
  EXPECT_EQ(raw.out.trimmed(), "3:6000");

  const Result sensor = client({"sensor", "4"});
  ASSERT_EQ(sensor.code, 0) << sensor.err.constData();
  const QByteArray reading = sensor.out.trimmed();
  ASSERT_TRUE(reading.startsWith("4:")) << reading.constData();
  bool number = false;
  reading.mid(2).toInt(&number);
  EXPECT_TRUE(number) << reading.constData();
  // The read goes into the sensor log, just after its reply, with the value the client printed.
  const QByteArray line_end = ",4," + reading.mid(2) + "\r\n";
  // Polls for up to 100 * 20 ms = 2 s, since the client can exit before the line is written.
  for (int i = 0; i < 100 && !read_file(host.path("sensor_maestro_host.dat")).endsWith(line_end);
       ++i)
    QThread::msleep(20);
  EXPECT_TRUE(read_file(host.path("sensor_maestro_host.dat")).endsWith(line_end))
      << read_file(host.path("sensor_maestro_host.dat")).constData();

  EXPECT_TRUE(host.running());
}

TEST_F(ClientEndToEnd, RepeatedReadsPrintOneLineEach) {
  const Result r = client({"--repeat", "3", "--interval", "50", "position", "0"});
  ASSERT_EQ(r.code, 0) << r.err.constData();
  // Counts the channel prefix, so the position's value does not matter.
  EXPECT_EQ(r.out.count("0:"), 3) << r.out.constData();
}

TEST_F(ClientEndToEnd, WrongPasswordEndsWithTheLoginExitCode) {
  const Result r = client({"position", "3"}, "guess");
  EXPECT_EQ(r.code, 4) << r.out.constData() << r.err.constData();
  EXPECT_FALSE(r.err.isEmpty());
  // The host goes on serving.
  EXPECT_EQ(client({"position", "3"}).code, 0);
}

}  // namespace
}  // namespace tessivo::system_test
