// The MQTT bridge against a real Mosquitto broker on loopback: tessivo-host processes, each on
// its own maestro-sim, the broker's users and access list as docs/mqtt.md gives them, and the
// test's own MQTT client.
#include <gtest/gtest.h>

#include <cstdio>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <numeric>
#include <thread>

#include "mqtt/MqttHarness.h"
#include "system/system_support.h"

namespace tessivo::mqtt_test {
namespace {

using system_test::Client;
using system_test::HostRun;
using system_test::SimProcess;

QJsonObject parsed(const std::optional<Message>& m) {
  return m ? QJsonDocument::fromJson(QByteArray::fromStdString(m->payload)).object()
           : QJsonObject();
}

// One robot: its emulator (with a frame log) and its host on the broker.
struct Robot {
  QString name;
  SimProcess sim;
  HostRun host;
  int tcp_port = -1;

  bool start(const Broker& broker, const QByteArray& extra = {}) {
    if (!sim.start({"--input", "4=321", "--log", host.path("frames.log")})) return false;
    const QByteArray config = robot_config(broker, name, host.path("mqtt-password"), extra);
    if (!host.configure(config)) return false;
    tcp_port = host.start({"--serial-device", sim.path()});
    return tcp_port > 0;
  }
  QByteArray frames() const { return system_test::read_file(host.path("frames.log")); }
  bool saw(const std::string& frame, int ms = 5000) {
    const auto deadline = system_test::Clock::now() + std::chrono::milliseconds(ms);
    while (system_test::Clock::now() < deadline) {
      if (frames().contains(QByteArray::fromStdString(frame))) return true;
      QThread::msleep(20);
    }
    return false;
  }
  std::string topic(const std::string& rest) const {
    return "tessivo/" + name.toStdString() + "/" + rest;
  }
};

class MqttBridge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.start()) << broker_.log().constData(); }

  std::unique_ptr<Robot> robot(const QString& name, const QByteArray& extra = {}) {
    auto r = std::make_unique<Robot>();
    r->name = name;
    EXPECT_TRUE(r->start(broker_, extra))
        << r->host.output().constData() << r->host.errors().constData();
    return r;
  }
  std::unique_ptr<Peer> panel(const char* pattern = "tessivo/#") {
    auto p = std::make_unique<Peer>(broker_.port(), kPanel, kPanelPassword);
    EXPECT_TRUE(p->connected());
    EXPECT_TRUE(p->subscribe(pattern));
    return p;
  }

  Broker broker_;
};

TEST_F(MqttBridge, ThreeRobotsOnOneBrokerEachActsOnlyOnItsOwnCommands) {
  std::vector<std::unique_ptr<Robot>> robots;
  for (const QString& name : kRobots) robots.push_back(robot(name));
  auto p = panel();
  for (auto& r : robots) {
    EXPECT_TRUE(p->wait_for(r->topic("state"), "online")) << r->host.output().constData();
    const QJsonObject channels = parsed(p->wait_for_topic(r->topic("channels")));
    EXPECT_EQ(channels.value("channel_limit").toInt(), 6);
    EXPECT_EQ(channels.value("channels").toArray().at(4).toObject().value("kind"), "sensor");
    // Readings arrive: a servo's position and the sensor's value.
    EXPECT_TRUE(p->wait_for_topic(r->topic("channel/0/position")));
    EXPECT_TRUE(p->wait_for(r->topic("channel/4/value"), "\"value\":"));
  }

  ASSERT_TRUE(
      p->publish(robots[1]->topic("cmd/channel.move"), R"({"channel":1,"us":1700,"id":"b1"})"));
  const QJsonObject reply = parsed(p->wait_for(robots[1]->topic("reply/channel.move"), "b1"));
  EXPECT_EQ(reply.value("result").toObject().value("us").toInt(), 1700) << reply.size();
  EXPECT_TRUE(robots[1]->saw(move_frame(1, 1700)));
  EXPECT_TRUE(p->wait_for(robots[1]->topic("channel/1/position"), "\"us\":1700"));

  // A robot's own user cannot command another robot: the broker drops it.
  Peer intruder(broker_.port(), "arm-a", "arm-a");
  ASSERT_TRUE(intruder.connected());
  ASSERT_TRUE(intruder.publish(robots[2]->topic("cmd/channel.move"), R"({"channel":2,"us":1234})"));
  // The panel's next command to arm-c is served; the intruder's, sent before it, never was.
  ASSERT_TRUE(p->publish(robots[2]->topic("cmd/channel.move"), R"({"channel":3,"us":1600})"));
  EXPECT_TRUE(robots[2]->saw(move_frame(3, 1600)));
  EXPECT_FALSE(robots[2]->frames().contains(QByteArray::fromStdString(move_frame(2, 1234))));
  for (int other : {0, 2})
    EXPECT_FALSE(robots[other]->frames().contains(QByteArray::fromStdString(move_frame(1, 1700))));
}

TEST_F(MqttBridge, CommandsOutsideTheMethodsOrWithBadPayloadsAreRefusedAndReported) {
  // A command left retained on the broker would be acted on at every reconnect.
  {
    Peer early(broker_.port(), kPanel, kPanelPassword);
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(
        early.publish("tessivo/arm-a/cmd/channel.move", R"({"channel":2,"us":1111})", true));
    QThread::msleep(200);
  }
  auto p = panel();
  auto a = robot("arm-a");
  const std::string base = "tessivo/arm-a/";
  EXPECT_TRUE(p->wait_for(base + "reply/channel.move", "retained"));

  struct Case {
    const char* topic;
    const char* payload;
    const char* reply;
    int code;
  };
  const Case cases[] = {
      {"cmd/channel.move", "not json", "reply/channel.move", -32700},
      {"cmd/channel.move", "[1,2]", "reply/channel.move", -32600},
      {"cmd/channel.move", R"({"channel":0,"us":"x"})", "reply/channel.move", -32602},
      {"cmd/channel.move", R"({"channel":0,"us":1500,"speed":9})", "reply/channel.move", -32602},
      {"cmd/channel.move", R"({"channel":31,"us":1500})", "reply/channel.move", -32602},
      {"cmd/no.such", "{}", "reply/no.such", -32601},
      {"cmd/channel/move", "{}", "reply/error", -32601},
      // A read never actuates: a sensor read of a servo is refused, not sent.
      {"cmd/sensor.read", R"({"channel":0})", "reply/sensor.read", -32010},
  };
  for (const Case& c : cases) {
    p->clear();
    ASSERT_TRUE(p->publish(base + c.topic, c.payload));
    const QJsonObject reply = parsed(p->wait_for_topic(base + c.reply));
    EXPECT_EQ(reply.value("error").toObject().value("code").toInt(), c.code)
        << c.topic << " " << c.payload;
    // A user's words: no member of the control named.
    const QString message = reply.value("error").toObject().value("message").toString();
    for (const char* member : {"sensorValue", "moveChannel", "channelPosition", ": channel"})
      EXPECT_FALSE(message.contains(member)) << message.toStdString();
  }
  // Each was told in the host's log, and nothing reached the Maestro but the bridge's reads.
  EXPECT_TRUE(a->host.wait_for_output("MQTT command on tessivo/arm-a/cmd/channel/move refused"));
  EXPECT_GE(a->host.count_in_output("MQTT command on "), 9);
  for (const QByteArray& line : a->frames().split('\n'))
    EXPECT_FALSE(line.startsWith("AA 0C 04")) << line.constData();

  // A good command after all that is served.
  ASSERT_TRUE(p->publish(base + "cmd/channel.move", R"({"channel":0,"us":1500})"));
  EXPECT_TRUE(a->saw(move_frame(0, 1500)));
  p->publish(base + "cmd/channel.move", "", true);  // takes the retained command away
}

// A flood of commands the host refuses is answered in full, while its log tells the refusal
// once and then how often it came, not a line for each.
TEST_F(MqttBridge, AFloodOfRefusedCommandsIsAnsweredAndLoggedFolded) {
  auto p = panel();
  auto a = robot("arm-a");
  const std::string base = "tessivo/arm-a/";
  ASSERT_TRUE(p->wait_for(base + "state", "online"));
  // Below the 1000 messages the broker queues for a subscriber that falls behind (its
  // max_queued_messages), so that every reply reaches the panel also on a loaded machine.
  constexpr int kFlood = 800;
  const auto started = system_test::Clock::now();
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(p->publish(base + "cmd/no.such", "{}"));
  const auto answered = [&] {
    int n = 0;
    for (const Message& m : p->messages()) n += m.topic == base + "reply/no.such" ? 1 : 0;
    return n;
  };
  for (int waited = 0; waited < 60000 && answered() < kFlood; waited += 20) QThread::msleep(20);
  ASSERT_EQ(answered(), kFlood);
  const QByteArray refused = "MQTT command on tessivo/arm-a/cmd/no.such refused";
  ASSERT_TRUE(a->host.wait_for_output(refused + ": no method"));
  // The count comes when the fold's period (5 s) is over.
  ASSERT_TRUE(a->host.wait_for_output(" in ", 15000));
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(system_test::Clock::now() - started);
  const int lines = a->host.count_in_output(refused);
  // The first line, then one count per period that had repeats.
  EXPECT_LE(lines, 2 + static_cast<int>(took.count() / 5)) << lines << " lines";
  std::printf("[ figure ] %d refused MQTT commands: %d log lines in %lld s\n", kFlood, lines,
              static_cast<long long>(took.count()));
}

// Commands paced at a steady cadence with nothing in between, at either QoS: each is answered
// once, in the order sent, and its frame reaches the line in that order. (How soon is the
// benchmark's business: bench/mqtt.)
TEST_F(MqttBridge, CommandsAtEveryCadenceAndQosAreEachAnsweredOnceInOrder) {
  auto p = panel();
  auto a = robot("arm-a", "MqttReadings=none\nMqttErrors=false\n");
  const std::string base = "tessivo/arm-a/";
  ASSERT_TRUE(p->wait_for(base + "state", "online"));
  struct Case {
    int cadence_ms;
    int qos;
  };
  const Case cases[] = {{5, 0}, {5, 1}, {20, 0}, {20, 1}, {100, 0}, {100, 1}};
  constexpr int kCommands = 8;
  int us = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE("cadence " + std::to_string(c.cadence_ms) + " ms, QoS " + std::to_string(c.qos));
    p->clear();
    const int first_us = us;
    auto next = system_test::Clock::now();
    for (int n = 0; n < kCommands; ++n, ++us) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(c.cadence_ms);
      ASSERT_TRUE(p->publish(base + "cmd/channel.move",
                             R"({"channel":2,"us":)" + std::to_string(us) +
                                 R"(,"id":)" + std::to_string(us) + "}",
                             false, c.qos));
    }
    ASSERT_TRUE(p->wait_for(base + "reply/channel.move", "\"id\":" + std::to_string(us - 1) + ","));
    std::vector<int> answered;
    for (const Message& m : p->messages()) {
      if (m.topic != base + "reply/channel.move") continue;
      const QJsonObject reply = parsed(m);
      EXPECT_EQ(reply.value("result").toObject().value("us").toInt(), reply.value("id").toInt());
      answered.push_back(reply.value("id").toInt());
    }
    std::vector<int> sent(kCommands);
    std::iota(sent.begin(), sent.end(), first_us);
    EXPECT_EQ(answered, sent);
    // The frames went out in the same order.
    ASSERT_TRUE(a->saw(move_frame(2, us - 1)));
    const QByteArray frames = a->frames();
    qsizetype at = 0;
    for (int v : sent) {
      const qsizetype found = frames.indexOf(QByteArray::fromStdString(move_frame(2, v)), at);
      EXPECT_GE(found, at) << v;
      at = std::max(at, found);
    }
  }
}

TEST_F(MqttBridge, HostsReconnectAfterTheBrokerRestartsAndServeTheirClientsMeanwhile) {
  auto a = robot("arm-a");
  auto b = robot("arm-b");
  {
    auto p = panel();
    EXPECT_TRUE(p->wait_for("tessivo/arm-a/state", "online"));
    EXPECT_TRUE(p->wait_for("tessivo/arm-b/state", "online"));
  }
  broker_.kill();
  EXPECT_TRUE(a->host.wait_for_output(
      "MQTT broker 127.0.0.1:" + QByteArray::number(broker_.port()) + " not reached"));
  // The wire protocol's clients are served while the broker is away.
  Client c;
  ASSERT_TRUE(c.login(a->tcp_port));
  ASSERT_TRUE(c.send(system_test::move_request(0, 1900)));
  EXPECT_TRUE(a->saw(move_frame(0, 1900)));
  ASSERT_TRUE(c.send(system_test::settings_request()));
  EXPECT_FALSE(c.read_reply().isEmpty());

  // The broker keeps nothing across its restart: the hosts publish their state again.
  ASSERT_TRUE(broker_.start());
  auto p = panel();
  EXPECT_TRUE(p->wait_for("tessivo/arm-a/state", "online", 20000)) << a->host.output().constData();
  EXPECT_TRUE(p->wait_for("tessivo/arm-b/state", "online", 20000));
  EXPECT_TRUE(p->wait_for_topic("tessivo/arm-a/channels"));
  EXPECT_TRUE(p->wait_for("tessivo/arm-a/channel/0/position", "\"us\":1900"));
  EXPECT_EQ(a->host.count_in_output("MQTT connected to"), 2);
  ASSERT_TRUE(p->publish("tessivo/arm-b/cmd/channel.move", R"({"channel":0,"us":1300})"));
  EXPECT_TRUE(b->saw(move_frame(0, 1300)));
}

TEST_F(MqttBridge, AKilledHostIsMarkedOfflineByItsWillAndAStoppedOneSaysSoItself) {
  auto a = robot("arm-a");
  auto b = robot("arm-b");
  auto p = panel();
  ASSERT_TRUE(p->wait_for("tessivo/arm-a/state", "online"));
  ASSERT_TRUE(p->wait_for("tessivo/arm-b/state", "online"));
  ::kill(static_cast<pid_t>(a->host.pid()), SIGKILL);
  EXPECT_TRUE(p->wait_for("tessivo/arm-a/state", "offline"));
  EXPECT_TRUE(b->host.terminate());
  EXPECT_TRUE(p->wait_for("tessivo/arm-b/state", "offline"));
  // Retained: a client that comes later learns it too.
  auto late = panel("tessivo/+/state");
  EXPECT_TRUE(late->wait_for([](const Message& m) {
    return m.topic == "tessivo/arm-b/state" && m.payload == "offline" && m.retained;
  }));
}

TEST_F(MqttBridge, ScriptsRunAndAStopEndsALongDelayAtOnce) {
  auto p = panel();
  // Settings written as people write them: a list and a name with commas in them.
  auto a = robot("arm-a", "MqttReadings=1, 4\n[Channel1]\nName=left, upper\n");
  ASSERT_TRUE(p->wait_for("tessivo/arm-a/state", "online"));
  const std::string base = "tessivo/arm-a/";
  const QJsonObject channels = parsed(p->wait_for_topic(base + "channels"));
  EXPECT_EQ(channels.value("channels").toArray().at(0).toObject().value("name"), "left, upper");
  EXPECT_TRUE(p->wait_for_topic(base + "channel/1/position"));
  EXPECT_TRUE(p->wait_for_topic(base + "channel/4/value"));
  EXPECT_FALSE(p->wait_for_topic(base + "channel/0/position", 300));
  ASSERT_TRUE(p->publish(base + "cmd/script.save",
                         R"({"name":"long.ext","text":"M1 1500;\r\nD 32767;\r\nE\r\n"})"));
  ASSERT_TRUE(p->wait_for(base + "reply/script.save", "\"bytes\""));
  ASSERT_TRUE(p->publish(base + "cmd/script.run", R"({"name":"long.ext","id":1})"));
  ASSERT_TRUE(p->wait_for(base + "script", "\"started\""));
  EXPECT_TRUE(p->wait_for(base + "script", "\"line\""));
  // Stops the API refuses (bad parameters, not JSON) are answered with an error at once, also
  // during the wait, and stop nothing: the script goes on.
  for (const char* refused : {R"({"x":1})", "not json", R"({"wait":3})"}) {
    SCOPED_TRACE(refused);
    p->clear();
    ASSERT_TRUE(p->publish(base + "cmd/script.stop", refused));
    EXPECT_TRUE(p->wait_for(base + "reply/script.stop", "\"error\""));
    EXPECT_FALSE(p->wait_for(base + "script", "\"ended\"", 300));
  }
  const auto asked = system_test::Clock::now();
  p->clear();
  ASSERT_TRUE(p->publish(base + "cmd/script.stop", "{}"));
  EXPECT_TRUE(p->wait_for(base + "reply/script.stop", "\"stopping\":true"));
  const QJsonObject ended = parsed(p->wait_for(base + "script", "\"ended\""));
  EXPECT_TRUE(ended.value("stopped").toBool());
  const QJsonObject run = parsed(p->wait_for(base + "reply/script.run", "\"outcome\""));
  EXPECT_EQ(run.value("result").toObject().value("outcome"), "stopped");
  EXPECT_LT(system_test::Clock::now() - asked, std::chrono::seconds(5));
  EXPECT_TRUE(a->saw(move_frame(1, 1500)));
  // None of the refused stops is left for the next run.
  ASSERT_TRUE(p->publish(base + "cmd/script.stop", R"({"x":1})"));  // no script runs now
  ASSERT_TRUE(p->publish(base + "cmd/script.save",
                         R"({"name":"short.ext","text":"M1 1400;\r\nD 50;\r\nE\r\n"})"));
  ASSERT_TRUE(p->wait_for(base + "reply/script.save", "short.ext"));
  ASSERT_TRUE(p->publish(base + "cmd/script.run", R"({"name":"short.ext","id":2})"));
  const QJsonObject next = parsed(p->wait_for(base + "reply/script.run", "\"id\":2"));
  EXPECT_EQ(next.value("result").toObject().value("outcome"), "finished");
}

TEST_F(MqttBridge, StopAllEndsALongDelayAtOnceAndTurnsTheServosOff) {
  auto p = panel();
  auto a = robot("arm-a");
  const std::string base = "tessivo/arm-a/";
  ASSERT_TRUE(p->wait_for(base + "state", "online"));
  ASSERT_TRUE(
      p->publish(base + "cmd/script.save",
                 R"({"name":"long.ext","text":"M1 1500;\r\nD 32767;\r\nM1 2000;\r\nE\r\n"})"));
  ASSERT_TRUE(p->wait_for(base + "reply/script.save", "\"bytes\""));
  ASSERT_TRUE(p->publish(base + "cmd/script.run", R"({"name":"long.ext","id":1})"));
  // The move before the wait is out: the stop comes as the script waits (or just before).
  ASSERT_TRUE(a->saw(move_frame(1, 1500)));
  p->clear();
  ASSERT_TRUE(p->publish(base + "cmd/robot.stopAll", ""));
  const QJsonObject stopped = parsed(p->wait_for(base + "reply/robot.stopAll", "scriptStopped"));
  EXPECT_EQ(stopped.value("result").toObject().value("scriptStopped"), true);
  const QJsonObject run = parsed(p->wait_for(base + "reply/script.run", "\"outcome\""));
  EXPECT_EQ(run.value("result").toObject().value("outcome"), "stopped");
  EXPECT_TRUE(a->saw(move_frame(0, 0)));
  EXPECT_TRUE(a->saw(move_frame(1, 0)));
  EXPECT_TRUE(p->wait_for(base + "channel/1/target", "\"us\":0"));
  EXPECT_FALSE(a->frames().contains(QByteArray::fromStdString(move_frame(1, 2000))));
}

TEST_F(MqttBridge, AScriptATcpClientStartsIsToldWithItsTargetsAndNoCommandWaitsForItUnasked) {
  auto p = panel();
  auto a = robot("arm-a");
  const std::string base = "tessivo/arm-a/";
  ASSERT_TRUE(p->wait_for(base + "state", "online"));
  // The slot a TCP client's run request names (Scriptname1).
  ASSERT_TRUE(
      p->publish(base + "cmd/script.save",
                 R"({"name":"script1.ext","text":"M0 1100;\r\nM0 1200;\r\nD 32767;\r\nE\r\n"})"));
  ASSERT_TRUE(p->wait_for(base + "reply/script.save", "\"bytes\""));
  // A command that waits for the script's end is published as soon as it has started.
  Client c;
  ASSERT_TRUE(c.login(a->tcp_port));
  p->clear();
  ASSERT_TRUE(c.send(system_test::request(0, 0, 270)));  // run slot 0

  const QJsonObject started = parsed(p->wait_for(base + "script", "\"started\""));
  EXPECT_EQ(started.value("name"), "script1.ext");
  EXPECT_EQ(started.value("origin"), "client");
  EXPECT_EQ(started.value("sender"), "127.0.0.1");
  // The targets it sets, as it sets them, with no reads in between.
  const QJsonObject target = parsed(p->wait_for(base + "channel/0/target", "\"us\":1200"));
  EXPECT_EQ(target.value("origin"), "script");
  EXPECT_EQ(target.value("sender"), "script1.ext");
  std::vector<int> targets;
  for (const Message& m : p->messages())
    if (m.topic == base + "channel/0/target") targets.push_back(parsed(m).value("us").toInt());
  EXPECT_EQ(targets, (std::vector<int>{1100, 1200}));

  // Inside the script's D: a move is refused once the wait is over, one that asked to wait is
  // carried out after the script, and the stop ends the wait at once.
  ASSERT_TRUE(p->publish(base + "cmd/channel.move", R"({"channel":3,"us":1400,"id":"now"})"));
  ASSERT_TRUE(
      p->publish(base + "cmd/channel.move", R"({"channel":3,"us":1450,"id":"later","wait":true})"));
  ASSERT_TRUE(p->publish(base + "cmd/script.stop", "{}"));
  EXPECT_TRUE(p->wait_for(base + "reply/script.stop", "\"stopping\":true"));
  EXPECT_TRUE(parsed(p->wait_for(base + "script", "\"ended\"")).value("stopped").toBool());
  const QJsonObject now = parsed(p->wait_for(base + "reply/channel.move", "\"now\""));
  EXPECT_EQ(now.value("error").toObject().value("code").toInt(), -32012) << now.size();
  const QJsonObject later = parsed(p->wait_for(base + "reply/channel.move", "\"later\""));
  EXPECT_EQ(later.value("result").toObject().value("us").toInt(), 1450);
  EXPECT_TRUE(a->saw(move_frame(3, 1450)));
  EXPECT_FALSE(a->frames().contains(QByteArray::fromStdString(move_frame(3, 1400))));
  // Any command that would have to wait, not only a move.
  p->clear();
  ASSERT_TRUE(c.send(system_test::request(0, 0, 270)));
  ASSERT_TRUE(p->wait_for(base + "channel/0/target", "\"us\":1200"));
  ASSERT_TRUE(p->publish(base + "cmd/host.info", R"({"id":"busy"})"));
  ASSERT_TRUE(p->publish(base + "cmd/script.stop", "{}"));
  const QJsonObject busy = parsed(p->wait_for(base + "reply/host.info", "\"busy\""));
  EXPECT_EQ(busy.value("error").toObject().value("code").toInt(), -32012);
  EXPECT_TRUE(p->wait_for(base + "script", "\"ended\""));
}

TEST_F(MqttBridge, HomeAssistantFindsEachChannelOfTheRobot) {
  auto p = panel("homeassistant/#");
  auto a = robot("arm-a", "MqttDiscovery=homeassistant\n");
  const QJsonObject servo =
      parsed(p->wait_for_topic("homeassistant/number/tessivo_arm-a/ch0/config"));
  EXPECT_EQ(servo.value("command_topic"), "tessivo/arm-a/cmd/channel.move");
  EXPECT_EQ(servo.value("state_topic"), "tessivo/arm-a/channel/0/position");
  EXPECT_EQ(servo.value("availability_topic"), "tessivo/arm-a/state");
  const QJsonObject sensor =
      parsed(p->wait_for_topic("homeassistant/sensor/tessivo_arm-a/ch4/config"));
  EXPECT_EQ(sensor.value("state_topic"), "tessivo/arm-a/channel/4/value");
  // Channels past Channel_Limit have none.
  EXPECT_FALSE(p->wait_for(
      [](const Message& m) {
        return m.topic == "homeassistant/number/tessivo_arm-a/ch7/config" && !m.payload.empty();
      },
      300));
}

// TLS against the broker's own authority; a host that trusts another authority never connects.
TEST(MqttBridgeTls, AHostTrustingTheBrokersAuthorityConnectsAndOneThatDoesNotIsKeptOut) {
  Broker broker;
  ASSERT_TRUE(broker.enable_tls());
  ASSERT_TRUE(broker.start()) << broker.log().constData();
  Broker other;  // only for its authority, which did not sign the broker's certificate
  ASSERT_TRUE(other.enable_tls());
  auto tls_robot = [&broker](const QString& name, const QString& ca) {
    auto r = std::make_unique<Robot>();
    r->name = name;
    const QByteArray extra = "MqttCaFile=" + ca.toUtf8() + "\n";
    EXPECT_TRUE(r->sim.start({"--log", r->host.path("frames.log")}));
    QByteArray config = robot_config(broker, name, r->host.path("mqtt-password"), extra);
    config.replace("Mqtt=127.0.0.1:" + QByteArray::number(broker.port()),
                   "Mqtt=127.0.0.1:" + QByteArray::number(broker.tls_port()));
    EXPECT_TRUE(r->host.configure(config));
    r->tcp_port = r->host.start({"--serial-device", r->sim.path()});
    return r;
  };
  auto trusted = tls_robot("arm-a", broker.folder() + "/ca.pem");
  auto stranger = tls_robot("arm-b", other.folder() + "/ca.pem");
  Peer p(broker.port(), kPanel, kPanelPassword);
  ASSERT_TRUE(p.connected());
  ASSERT_TRUE(p.subscribe("tessivo/+/state"));
  EXPECT_TRUE(p.wait_for("tessivo/arm-a/state", "online")) << trusted->host.output().constData();
  ASSERT_TRUE(p.publish("tessivo/arm-a/cmd/channel.move", R"({"channel":0,"us":1450})"));
  EXPECT_TRUE(trusted->saw(move_frame(0, 1450)));
  EXPECT_TRUE(stranger->host.wait_for_output(
      "MQTT broker 127.0.0.1:" + QByteArray::number(broker.tls_port()) + " not reached"));
  EXPECT_FALSE(p.wait_for_topic("tessivo/arm-b/state", 500));
}

}  // namespace
}  // namespace tessivo::mqtt_test
