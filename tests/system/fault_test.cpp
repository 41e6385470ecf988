// Faults from outside, each against a running tessivo-host that must stay up and go on
// serving: clients that vanish mid-request or mid-login, floods without markers, split and
// odd-byte requests, scripts outliving their client, an unwritable sensor log, the serial
// device going away, and SIGTERM while a script runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/system_support.h"

namespace tessivo::system_test {
namespace {

// Many short delays: the executor yields before each statement, so a stop is seen quickly.
QByteArray slow_script(int delays, int delay_ms, int final_target) {
  QByteArray text = "M 0 1000;\n";
  for (int i = 0; i < delays; ++i) text += "D " + QByteArray::number(delay_ms) + ";\n";
  text += "M 0 " + QByteArray::number(final_target) + ";\nE\n";
  return text;
}

class HostFault : public ::testing::Test {
 protected:
  void start(int user_limit = 2, const QByteArray& extra = {}) {
    ASSERT_TRUE(host.valid());
    ASSERT_TRUE(host.configure(base_config(user_limit, extra)));
    port = host.start({"--simulate", "--log-wire"});
    ASSERT_GT(port, 0) << host.output().constData() << host.errors().constData();
  }

  // A fresh client logs in and reads a position: the host is up and serving.
  void expect_serving(int channel = 3) {
    ASSERT_TRUE(host.running()) << host.errors().constData();
    Client probe;
    ASSERT_TRUE(probe.login(port)) << host.output().right(2000).constData();
    ASSERT_TRUE(probe.send(read_request(channel)));
    const QByteArray reply = probe.read_reply(15000);
    EXPECT_TRUE(reply.startsWith("cr1-" + QByteArray::number(channel) + "--")) << reply.constData();
  }

  HostRun host;
  int port = -1;
};

TEST_F(HostFault, ClientClosingMidRequestLeavesTheHostServing) {
  start();
  for (const bool reset : {false, true}) {
    Client c;
    ASSERT_TRUE(c.login(port));
    ASSERT_TRUE(c.send("rr1-3--15"));
    QThread::msleep(100);
    reset ? c.abort() : c.close();
    ASSERT_TRUE(host.wait_for_output("Disconnevent")) << host.output().constData();
  }
  expect_serving();
  EXPECT_FALSE(host.output().contains("MsgArrived rr1-3--15-"));
}

TEST_F(HostFault, ClientClosingMidLoginLeavesTheHostServing) {
  start();
  {
    Client before_prompt;
    ASSERT_TRUE(before_prompt.connect_to(port));
    before_prompt.abort();
  }
  {
    Client half_password;
    ASSERT_TRUE(half_password.connect_to(port));
    ASSERT_FALSE(half_password.read_until(kLoginPrompt).isEmpty());
    ASSERT_TRUE(half_password.send("ROB"));
    half_password.close();
  }
  {
    Client silent;  // answers the prompt with nothing and resets
    ASSERT_TRUE(silent.connect_to(port));
    ASSERT_FALSE(silent.read_until(kLoginPrompt).isEmpty());
    silent.abort();
  }
  QThread::msleep(500);
  expect_serving();
  // The slots of the vanished clients were freed: two can log in at once again.
  Client a, b;
  EXPECT_TRUE(a.login(port));
  EXPECT_TRUE(b.login(port));
}

TEST_F(HostFault, OneMegabyteWithoutMarkersDoesNotStopOtherClients) {
  start();
  Client flood;
  ASSERT_TRUE(flood.login(port));
  ASSERT_TRUE(flood.send(QByteArray(1 << 20, 'x')));
  QThread::msleep(500);
  expect_serving();
  // What becomes of the flooding client's own later requests is the server's choice; it
  // must not take the host down.
  ASSERT_TRUE(flood.send(read_request(2)));
  const QByteArray late = flood.read_reply(5000);
  RecordProperty("flood_client_later_read", late.isEmpty() ? "no reply" : late.constData());
  expect_serving();
}

TEST_F(HostFault, RequestSplitAcrossTwoSendsIsJoinedOrDroppedWhole) {
  start();
  Client c;
  ASSERT_TRUE(c.login(port));
  // Halves that reach the slot before its next visit are one request.
  ASSERT_TRUE(c.send("rr1-3--0-"));
  ASSERT_TRUE(c.send("-2-ss1"));
  EXPECT_EQ(c.read_reply(10000).left(7), "cr1-3--");
  // A visit that finds only the first half discards the slot's text, as the parser does
  // with any text that holds no complete request: the request is lost whole, never half
  // carried out, and the connection goes on.
  ASSERT_TRUE(c.send("rr1-3--0-"));
  QThread::msleep(600);  // several visits of the slot
  ASSERT_TRUE(c.send("-2-ss1"));
  EXPECT_TRUE(c.read_for(1500).isEmpty());
  ASSERT_TRUE(c.send(read_request(3)));
  EXPECT_EQ(c.read_reply(10000).left(7), "cr1-3--");
  EXPECT_TRUE(c.read_for(500).isEmpty());
}

TEST_F(HostFault, EveryByteValueInEveryFieldIsHarmless) {
  start(2);
  QByteArray all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  Client c;
  // A password made of every byte is refused, not taken.
  ASSERT_TRUE(c.connect_to(port));
  ASSERT_FALSE(c.read_until(kLoginPrompt).isEmpty());
  ASSERT_TRUE(c.send(all));
  EXPECT_TRUE(c.closed_by_peer(5000));

  ASSERT_TRUE(c.login(port));
  // F1 = 30 does nothing, so a field that does not convert leaves a cheap request behind.
  ASSERT_TRUE(c.send("rr1-30--0--0-ss1"));
  const QByteArray fields[3][2] = {
      {"rr1-", "--0--0-ss1"}, {"rr1-30--", "--0-ss1"}, {"rr1-30--0--", "-ss1"}};
  for (const auto& field : fields) ASSERT_TRUE(c.send(field[0] + all + field[1]));
  if (long_run()) {
    for (const auto& field : fields)
      for (int b = 0; b < 256; ++b)
        ASSERT_TRUE(c.send(field[0] + QByteArray(1, static_cast<char>(b)) + field[1]));
  }
  // A read behind all of them comes back once the poll has worked through the rest.
  ASSERT_TRUE(c.send("rr1-30--0--0-ss1" + read_request(3)));
  const int wait_ms = long_run() ? 240000 : 30000;
  QByteArray replies;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (!replies.contains("cr1-3--") && Clock::now() < deadline) replies += c.read_for(500);
  EXPECT_TRUE(replies.contains("cr1-3--")) << replies.toHex().constData();
  expect_serving();
  EXPECT_TRUE(host.output().contains("\\x00")) << "control bytes are shown escaped";
}

TEST_F(HostFault, ScriptOutlivesTheClientThatStartedIt) {
  ASSERT_TRUE(write_file(host.path("script1.ext"), slow_script(8, 100, 1234)));
  start();
  Client starter;
  ASSERT_TRUE(starter.login(port));
  ASSERT_TRUE(starter.send("rr1-0--0--270-ss1"));
  ASSERT_TRUE(host.wait_for_output("RecMsgProcessed true", 10000));
  starter.abort();
  // The script ends by itself; its last move is in place afterwards.
  QThread::msleep(2500);
  ASSERT_TRUE(host.running());
  Client probe;
  ASSERT_TRUE(probe.login(port));
  ASSERT_TRUE(probe.send(read_request(0)));
  EXPECT_EQ(probe.read_reply(15000), "cr1-0--4936--0-ss1");
}

struct UnwritableLog {
  const char* name;
  void (*prepare)(const QString& folder);
};

class SensorLogFault : public HostFault, public ::testing::WithParamInterface<UnwritableLog> {};

TEST_P(SensorLogFault, SensorReadsAreStillAnswered) {
  ASSERT_TRUE(host.valid());
  ASSERT_TRUE(host.configure(base_config(2)));
  GetParam().prepare(host.folder());
  port = host.start();
  ASSERT_GT(port, 0) << host.errors().constData();
  Client c;
  ASSERT_TRUE(c.login(port));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send("rr1-4--0--0-ss1"));
    EXPECT_TRUE(c.read_reply(15000).startsWith("cr1-4--"));
  }
  expect_serving();
  ::chmod(host.folder().toLocal8Bit().constData(), 0700);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SensorLogFault,
    ::testing::Values(
        UnwritableLog{"DirectoryInTheWay",
                      [](const QString& folder) { QDir(folder).mkdir("sensor_maestro_host.dat"); }},
        UnwritableLog{"DiskFull",
                      [](const QString& folder) {
                        QFile::link("/dev/full", folder + "/sensor_maestro_host.dat");
                      }},
        // Only binding for a user without CAP_DAC_OVERRIDE; the other rows hold for root.
        UnwritableLog{
            "ReadOnlyFolder",
            [](const QString& folder) { ::chmod(folder.toLocal8Bit().constData(), 0555); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostFault, SerialDeviceVanishingLeavesTheHostServing) {
  SimProcess sim;
  ASSERT_TRUE(sim.start({"--log", host.path("frames.log")}));
  ASSERT_TRUE(host.valid());
  // The host does not look for the device again: the freed terminal's number may soon be
  // another test's emulator (serial_line_test has the host opening it again).
  ASSERT_TRUE(host.configure(base_config(2, "[Host]\nSerialRetryMax=0\n")));
  port = host.start({"--serial-device", sim.path()});
  ASSERT_GT(port, 0) << host.errors().constData();
  Client c;
  ASSERT_TRUE(c.login(port));
  ASSERT_TRUE(c.send(read_request(3)));
  ASSERT_EQ(c.read_reply(10000).left(7), "cr1-3--");
  // Pull the device while a read is in its exchange.
  ASSERT_TRUE(c.send(read_request(3)));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (read_file(host.path("frames.log")).count('\n') < 2 && Clock::now() < deadline)
    QThread::msleep(5);
  sim.kill();
  const QByteArray reply = c.read_reply(10000);
  EXPECT_TRUE(reply.startsWith("cr1-3--")) << reply.constData();
  // Without the device a read answers with the missing-reply value; the host does not end.
  ASSERT_TRUE(c.send(read_request(3)));
  EXPECT_EQ(c.read_reply(10000), "cr1-3---1--0-ss1");
  ASSERT_TRUE(c.send(settings_request()));
  EXPECT_TRUE(c.read_reply(10000).startsWith("sr1-"));
  EXPECT_TRUE(host.running());
}

struct SigtermCase {
  const char* name;
  bool save;
};

class SigtermDuringScript : public HostFault, public ::testing::WithParamInterface<SigtermCase> {};

TEST_P(SigtermDuringScript, HostExitsCleanlyAndKeepsItsConfiguration) {
  ASSERT_TRUE(host.valid());
  ASSERT_TRUE(write_file(host.path("script1.ext"), slow_script(200, 100, 1234)));
  ASSERT_TRUE(host.configure(base_config(2)));
  const QByteArray before = read_file(host.path("robot.ini"));
  port =
      host.start(GetParam().save ? QStringList{"--simulate", "--save", "--log-wire"}
                                 : QStringList{"--simulate", "--log-wire"});
  ASSERT_GT(port, 0);
  Client c;
  ASSERT_TRUE(c.login(port));
  ASSERT_TRUE(c.send("rr1-0--0--270-ss1"));
  ASSERT_TRUE(host.wait_for_output("RecMsgProcessed true", 10000));
  QThread::msleep(500);  // well inside the 20 s script
  const auto sent = Clock::now();
  EXPECT_TRUE(host.terminate(10000)) << host.errors().constData();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10));
  EXPECT_TRUE(host.output().contains("Stopped"));

  const QByteArray after = read_file(host.path("robot.ini"));
  if (!GetParam().save) {
    EXPECT_EQ(after, before);
  } else {
    EXPECT_TRUE(after.contains("Password=")) << after.constData();
    EXPECT_TRUE(after.contains("Channel5_Type=2")) << after.constData();
  }
  // The configuration still starts a host that lets the same password in.
  HostRun again;
  ASSERT_TRUE(again.configure(after, {}));
  // The protection key lives under the first run's XDG_CONFIG_HOME: copy it over.
  QDir().mkpath(again.path("config/tessivo"));
  for (const QString& name : QDir(host.path("config/tessivo")).entryList(QDir::Files))
    QFile::copy(host.path("config/tessivo/" + name), again.path("config/tessivo/" + name));
  const int port2 = again.start();
  ASSERT_GT(port2, 0) << again.errors().constData();
  Client d;
  EXPECT_TRUE(d.login(port2));
}

INSTANTIATE_TEST_SUITE_P(Runs, SigtermDuringScript,
                         ::testing::Values(SigtermCase{"WithoutSave", false},
                                           SigtermCase{"WithSave", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessivo::system_test
