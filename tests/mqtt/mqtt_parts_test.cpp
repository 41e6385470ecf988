// The bridge's parts that need no broker: its settings, its topics, the password file and the
// Home Assistant configurations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "mqtt/Commands.h"
#include "mqtt/Discovery.h"
#include "mqtt/MqttOptions.h"
#include "mqtt/Topics.h"

namespace tessivo::mqtt {
namespace {

// Every row runs through the same loop: an accepted address must fill in host and port, a refused
// one must leave a reason in the string passed along.
TEST(MqttOptions, BrokerAddressesReadOrSayWhyNot) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // Port 0 in an accepted row means the text named no port, so "host:0" has to be refused or it
  // would look the same as "host". An IPv6 address needs its brackets to keep its own colons apart
  // from the one before the port; they are stripped, so "[::1]:1883" gives host "::1" and port
  // 1883. Blanks around the text are dropped, but one inside it is refused.
  const Case cases[] = {
      {"localhost", true, "localhost", 0},
      {"broker.lan:1884", true, "broker.lan", 1884},
      {"10.0.0.5:1", true, "10.0.0.5", 1},
      {"[::1]:1883", true, "::1", 1883},
      {"[fe80::1]", true, "fe80::1", 0},
      {" host ", true, "host", 0},
      {"", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, "", 0},
      {"host:port", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"bad host", false, "", 0},
      {"a/b:1883", false, "", 0},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so a host or port from an earlier row cannot make a later one
    // pass.
    MqttOptions o;
    QString why;
    EXPECT_EQ(parse_broker_address(QString::fromUtf8(c.text), o, why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(o.host, QString::fromUtf8(c.host)) << c.text;
      EXPECT_EQ(o.port, c.port) << c.text;
    } else {
      EXPECT_FALSE(why.isEmpty()) << c.text;
    }
  }
  // With no port set, the default depends on whether a CA file is named: 8883 with one, 1883
  // without.
  MqttOptions tls;
  tls.ca_file = "ca.pem";
  EXPECT_EQ(tls.effective_port(), 8883);
  EXPECT_EQ(MqttOptions{}.effective_port(), 1883);
}

// The name becomes a single level in the robot's topics, so a slash would split it and "+" or "#"
// would act as a wildcard. The "arm\n" row catches a pattern whose end anchor also matches just
// before a final newline.
TEST(MqttOptions, RobotNamesAreOneTopicLevelWithoutWildcards) {
  QString why;
  for (const char* good : {"arm", "arm-a", "Robot_7", "x"})
    EXPECT_TRUE(valid_robot_name(QString::fromUtf8(good), why)) << good;
  for (const char* bad : {"", "+", "#", "a/b", "a b", "$SYS", "arm\n", "ä"})
    EXPECT_FALSE(valid_robot_name(QString::fromUtf8(bad), why)) << bad;
  EXPECT_TRUE(valid_robot_name(QString(64, 'a'), why));
  EXPECT_FALSE(valid_robot_name(QString(65, 'a'), why));
  EXPECT_TRUE(valid_robot_name(default_robot_name(), why));
}

TEST(MqttOptions, ReadingsAreAllNoneOrAList) {
  // The same options object goes through the calls in turn, so "none" has to undo the read_all
  // that "all" has set.
  MqttOptions o;
  QString why;
  ASSERT_TRUE(parse_readings("all", o, why));
  EXPECT_TRUE(o.read_all);
  ASSERT_TRUE(parse_readings("none", o, why));
  EXPECT_FALSE(o.read_all);
  EXPECT_TRUE(o.readings.isEmpty());
  // Blanks around the numbers are ignored and a repeat is kept once: " 0, 4,4 ,23" becomes 0, 4,
  // 23. Channel 23 is the highest taken, and an empty item as in "1,,2" is refused, not skipped.
  ASSERT_TRUE(parse_readings(" 0, 4,4 ,23", o, why));
  EXPECT_EQ(o.readings, (QList<int>{0, 4, 23}));
  for (const char* bad : {"24", "-1", "1,,2", "one"})
    EXPECT_FALSE(parse_readings(bad, o, why)) << bad;
}

TEST(MqttOptions, ThePasswordFileIsTheOwnersAloneAndGivesItsFirstLine) {
  QTemporaryDir dir;
  // The mode is set after the file is written and closed, so even a 0400 file can be filled first,
  // and chmod gives exactly these bits whatever the umask is.
  auto make = [&dir](const char* name, const QByteArray& text, int mode) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    ::chmod(path.toLocal8Bit().constData(), static_cast<mode_t>(mode));
    return path;
  };
  EXPECT_EQ(read_password_file(make("good", "s3cret\nnext line\n", 0600)), "s3cret");
  // Owner read permission alone is enough, and the carriage return of a Windows line ending is not
  // part of the password.
  EXPECT_EQ(read_password_file(make("crlf", "s3cret\r\n", 0400)), "s3cret");
  EXPECT_EQ(read_password_file(make("bare", "s3cret", 0600)), "s3cret");
  const QString open_to_all = make("open", "s3cret\n", 0644);
  // Caught by hand because the message matters too: it must tell the user the chmod that puts the
  // file right.
  try {
    read_password_file(open_to_all);
    ADD_FAILURE() << "a file others can read was taken";
  } catch (const MqttError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
  }
  // Readable or writable by anyone but its owner, its group included, it is refused.
  for (const int mode : {0640, 0620, 0604, 0602, 0700 | 0010}) {
    // The trace prints the mode in decimal, so a failure at 0640 shows as 416. The last mode,
    // 0710, gives the group only the execute bit and is still refused.
    SCOPED_TRACE(mode);
    EXPECT_THROW(read_password_file(make("shared", "s3cret\n", mode)), MqttError);
  }
  EXPECT_EQ(read_password_file(make("owner", "s3cret\n", 0700)), "s3cret");
  // An empty first line is refused; the text on the second line is not taken in its place.
  EXPECT_THROW(read_password_file(make("empty", "\nsecond\n", 0600)), MqttError);
  // A file of the longest length taken is read; a byte more is refused.
  EXPECT_EQ(read_password_file(make("longest", "s3cret\n" + QByteArray(4096 - 7, 'x'), 0600)),
            "s3cret");
  // The limit counts the whole file, not just the password line: 7 bytes of "s3cret\n" plus 4090
  // of filler make 4097.
  EXPECT_THROW(read_password_file(make("too long", "s3cret\n" + QByteArray(4097 - 7, 'x'), 0600)),
               MqttError);
  EXPECT_THROW(read_password_file(dir.filePath("missing")), MqttError);
  EXPECT_THROW(read_password_file(dir.path()), MqttError);
  // The link leads to the file accepted at the start of this test, so the refusal is due to the
  // link itself.
  const QString link = dir.filePath("link");
  ASSERT_TRUE(QFile::link(dir.filePath("good"), link));
  EXPECT_THROW(read_password_file(link), MqttError);
}

TEST(MqttTopics, CommandsAreOneMethodUnderTheRobotsOwnSubtree) {
  const Topics t("arm");
  EXPECT_EQ(t.base(), "tessivo/arm/");
  EXPECT_EQ(t.commands(), "tessivo/arm/cmd/#");
  EXPECT_EQ(t.position(3), "tessivo/arm/channel/3/position");
  EXPECT_EQ(t.value(4), "tessivo/arm/channel/4/value");
  EXPECT_EQ(t.errors(12), "tessivo/arm/device/12/errors");
  EXPECT_EQ(t.reply("channel.move"), "tessivo/arm/reply/channel.move");
  // An empty second column means the topic names no command. "arm2" begins with "arm", so a prefix
  // comparison has to include the slash after the robot's name.
  const std::pair<const char*, const char*> cases[] = {
      {"tessivo/arm/cmd/channel.move", "channel.move"},
      {"tessivo/arm/cmd/script.stop", "script.stop"},
      {"tessivo/arm/cmd/", ""},
      {"tessivo/arm/cmd/channel/move", ""},
      {"tessivo/arm/cmd/.move", ""},
      {"tessivo/arm/cmd/move$", ""},
      {"tessivo/arm/cmd/channel.move\n", ""},
      {"tessivo/arm2/cmd/channel.move", ""},
      {"tessivo/other/cmd/channel.move", ""},
      {"tessivo/arm/channel.move", ""},
  };
  for (const auto& [topic, method] : cases)
    EXPECT_EQ(t.command_method(QString::fromUtf8(topic)), QString::fromUtf8(method)) << topic;
  // A method name of the longest length is read; one a letter longer is none.
  EXPECT_EQ(t.command_method("tessivo/arm/cmd/" + QString(60, 'a')), QString(60, 'a'));
  EXPECT_EQ(t.command_method("tessivo/arm/cmd/" + QString(61, 'a')), "");
  EXPECT_FALSE(t.is_own("tessivo/arm2/state"));
}

TEST(MqttCommands, AMessageIsReadIntoACallOrTheRefusalItsSenderGets) {
  const Topics t("arm");
  // The caller decides which methods exist; here just these two do, so device.home is well formed
  // but unknown.
  const auto known = [](const QString& m) { return m == "channel.move" || m == "script.stop"; };
  struct Case {
    const char* topic;
    QByteArray payload;
    bool retained;
    int code;  // 0: read into a command
    const char* reply;
  };
  // An empty or blank payload counts as a call without parameters, yet 2049 blanks are refused for
  // their size. A topic under cmd/ with no readable method is answered on reply/error, while
  // another robot's topic gives an empty reply topic. The payload in the row at the limit is 23
  // bytes long, padded with blanks to 2048.
  const Case cases[] = {
      {"tessivo/arm/cmd/channel.move", R"({"channel":1,"us":1500,"id":"x"})", false, 0, ""},
      {"tessivo/arm/cmd/script.stop", "", false, 0, ""},
      {"tessivo/arm/cmd/script.stop", " \n", false, 0, ""},
      {"tessivo/arm/cmd/channel.move", "{}", true, -32600, "tessivo/arm/reply/channel.move"},
      // A retained stop would stop every script the moment the bridge subscribes.
      {"tessivo/arm/cmd/script.stop", "", true, -32600, "tessivo/arm/reply/script.stop"},
      {"tessivo/arm/cmd/channel.move", "{", false, -32700, "tessivo/arm/reply/channel.move"},
      {"tessivo/arm/cmd/channel.move", "[7]", false, -32600, "tessivo/arm/reply/channel.move"},
      {"tessivo/arm/cmd/channel.move", QByteArray(2049, ' '), false, -32004,
       "tessivo/arm/reply/channel.move"},
      // Exactly the limit is read.
      {"tessivo/arm/cmd/channel.move",
       QByteArray(R"({"channel":1,"us":1500})") + QByteArray(2048 - 23, ' '), false, 0, ""},
      {"tessivo/arm/cmd/device.home", "{}", false, -32601, "tessivo/arm/reply/device.home"},
      {"tessivo/arm/cmd/a/b", "{}", false, -32601, "tessivo/arm/reply/error"},
      {"tessivo/other/cmd/channel.move", "{}", false, -32600, ""},
  };
  for (const Case& c : cases) {
    const auto read = read_command(t, c.topic, c.payload, c.retained, 2048, known);
    if (c.code == 0) {
      // get_if gives null when the result is a refusal, and the assertion then ends the test
      // before the pointer is used.
      const Command* command = std::get_if<Command>(&read);
      ASSERT_NE(command, nullptr) << c.topic << " " << c.payload.constData();
      EXPECT_FALSE(command->params.contains("id"));
    } else {
      const Refusal* refusal = std::get_if<Refusal>(&read);
      ASSERT_NE(refusal, nullptr) << c.topic << " " << c.payload.constData();
      EXPECT_EQ(refusal->error.code, c.code) << c.topic << " " << c.payload.constData();
      EXPECT_EQ(refusal->reply_topic, QString::fromUtf8(c.reply)) << c.topic;
    }
  }
  // The id may be any JSON value, here an array; it is handed back unchanged and taken out of the
  // parameters.
  const auto move = read_command(t, "tessivo/arm/cmd/channel.move", R"({"channel":1,"id":[7]})",
                                 false, 2048, known);
  EXPECT_EQ(std::get<Command>(move).id, QJsonValue(QJsonArray{7}));
  EXPECT_EQ(std::get<Command>(move).params, (QJsonObject{{"channel", 1}}));
  EXPECT_FALSE(std::get<Command>(move).wait);
  // "wait" is the queue's, not the method's: taken out, and only true or false.
  const auto waiting = read_command(t, "tessivo/arm/cmd/channel.move",
                                    R"({"channel":1,"wait":true})", false, 2048, known);
  EXPECT_TRUE(std::get<Command>(waiting).wait);
  EXPECT_EQ(std::get<Command>(waiting).params, (QJsonObject{{"channel", 1}}));
  // A refusal keeps the id as well, so the sender can tell which of its messages was turned down.
  const auto unclear = read_command(t, "tessivo/arm/cmd/channel.move",
                                    R"({"channel":1,"wait":"yes","id":3})", false, 2048, known);
  EXPECT_EQ(std::get<Refusal>(unclear).error.code, -32602);
  EXPECT_EQ(std::get<Refusal>(unclear).id, QJsonValue(3));
}

// A missing topic is recorded as a failure and gives an empty object, so the test carries on. A
// removal has an empty payload and also gives an empty object, but without that failure.
QJsonObject config_of(const QList<DiscoveryMessage>& all, const QString& topic) {
  for (const DiscoveryMessage& m : all)
    if (m.topic == topic) return QJsonDocument::fromJson(m.payload).object();
  ADD_FAILURE() << "no message on " << topic.toStdString();
  return {};
}

TEST(MqttDiscovery, ServosSwitchesAndSensorsBecomeNumbersSwitchesAndSensors) {
  const Topics t("arm");
  QJsonArray channels;
  // The types repeat every three channels: 0 is a servo, 1 a switch, 2 a sensor, so channels 3, 4
  // and 5 are again one of each.
  const int types[] = {0, 1, 2};
  for (int n = 0; n < 24; ++n)
    channels.append(QJsonObject{{"channel", n},
                                {"type", types[n % 3]},
                                {"name", n == 0 ? "shoulder" : ""},
                                {"range", QJsonArray{n == 0 ? 900 : 100, n == 0 ? 2100 : 2400}}});
  // The 6 limits the configurations to channels 0 to 5; the other eighteen get only removals.
  const QList<DiscoveryMessage> all = discovery_messages("homeassistant", t, channels, 6, "1.0");
  EXPECT_EQ(all.size(), 24 * 3);  // each channel and kind: a configuration or its removal

  const QJsonObject servo = config_of(all, "homeassistant/number/tessivo_arm/ch0/config");
  EXPECT_EQ(servo.value("name"), "shoulder");
  EXPECT_EQ(servo.value("min").toInt(), 900);
  EXPECT_EQ(servo.value("max").toInt(), 2100);
  // Home Assistant fills in the template when the number is changed: 1500 is sent as {"channel":
  // 0, "us": 1500}.
  EXPECT_EQ(servo.value("command_template"), "{\"channel\": 0, \"us\": {{ value | int }}}");
  EXPECT_EQ(servo.value("unique_id"), "tessivo_arm_ch0");
  EXPECT_EQ(servo.value("device").toObject().value("identifiers").toArray().at(0), "tessivo_arm");

  const QJsonObject sw = config_of(all, "homeassistant/switch/tessivo_arm/ch1/config");
  // This channel's name is empty, so its number stands in for it.
  EXPECT_EQ(sw.value("name"), "Channel 1");
  EXPECT_EQ(sw.value("command_topic"), "tessivo/arm/cmd/switch.set");
  EXPECT_EQ(sw.value("payload_on"), "{\"channel\": 1, \"on\": true}");

  const QJsonObject sensor = config_of(all, "homeassistant/sensor/tessivo_arm/ch2/config");
  EXPECT_EQ(sensor.value("value_template"), "{{ value_json.value }}");

  // Of the 72 messages 6 carry a configuration and 66 are empty, which tells Home Assistant to
  // drop the entity. Channel 0 therefore also clears its switch and sensor topics, and a channel
  // whose type has changed leaves no stale entity behind.
  for (const DiscoveryMessage& m : all) {
    const bool used = m.topic == "homeassistant/number/tessivo_arm/ch0/config" ||
                      m.topic == "homeassistant/number/tessivo_arm/ch3/config" ||
                      m.topic == "homeassistant/switch/tessivo_arm/ch1/config" ||
                      m.topic == "homeassistant/switch/tessivo_arm/ch4/config" ||
                      m.topic == "homeassistant/sensor/tessivo_arm/ch2/config" ||
                      m.topic == "homeassistant/sensor/tessivo_arm/ch5/config";
    EXPECT_EQ(m.payload.isEmpty(), !used) << m.topic.toStdString();
  }
}

}  // namespace
}  // namespace tessivo::mqtt
