// The control's API on its own: its methods called directly against a control core on the
// Maestro emulator in this process (fast timing), the queue its calls wait in, the notices a
// front-end session tells, and the envelope's parameter checks. What the web server and the
// MQTT bridge add (logins, sockets, topics) is tested with them.
#include "api/Api.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/CallQueue.h"
#include "api/FrontEndSession.h"
#include "api/JsonRpc.h"
#include "api/SimCore.h"
#include "api/StepNotices.h"
#include "support/RpcAnswers.h"
#include "support/ScriptDiagnosticCases.h"

namespace tessivo::api::testing {
namespace {

using tessivo::testing::error_code;
using tessivo::testing::error_message;
using tessivo::testing::has_frame;
using tessivo::testing::result_of;

// The API of a front-end session on a core on the emulator; the session's notices are kept.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::make_unique<SimCore>();
    ASSERT_TRUE(base_->ok()) << base_->failure().toStdString();
    front_ = std::make_unique<FrontEndSession>(
        base_->core(), ApiOptions{}, [this](const Notice& notice) { notices_.push_back(notice); },
        [this] { return stop_asked_; });
    front_->start();
  }
  void TearDown() override {
    front_.reset();
    base_.reset();
  }

  // A call as a front-end answers it: {"result": ...} or {"error": {"code", "message"}}.
  QJsonObject call(const QString& method, const QJsonObject& params = {}) {
    try {
      return {{"result", front_->api().call(method, params)}};
    } catch (const RpcError& e) {
      return {{"error", QJsonObject{{"code", e.code}, {"message", e.message}}}};
    }
  }
  std::vector<Notice> told(const QString& name) const {
    std::vector<Notice> out;
    for (const Notice& n : notices_)
      if (n.name == name) out.push_back(n);
    return out;
  }
  ControlCore& core() { return base_->core(); }
  sim::MaestroSim& sim() { return base_->sim(); }

  std::unique_ptr<SimCore> base_;
  std::unique_ptr<FrontEndSession> front_;
  std::vector<Notice> notices_;
  bool stop_asked_ = false;
};

// --- the method table ----------------------------------------------------------------------

TEST_F(ApiTest, EveryMethodOfTheTableIsTakenAndChecksItsParameters) {
  const QStringList expected = {
      "channel.acceleration", "channel.enable",   "channel.move",     "channel.options",
      "channel.position",     "channel.setOptions", "channel.speed",  "channels.home",
      "channels.list",        "device.errors",    "device.home",      "device.moving",
      "host.info",            "pose.apply",       "pose.delete",      "pose.list",
      "pose.save",            "robot.stopAll",    "script.compile",   "script.get",
      "script.run",           "script.save",      "script.stop",      "scripts.list",
      "sensor.read",          "sensorLog.tail",   "sequence.delete",  "sequence.export",
      "sequence.list",        "sequence.play",    "sequence.save",    "sequence.stop",
      "switch.set"};
  EXPECT_EQ(Api::methods(), expected);
  for (const QString& method : Api::methods()) {
    SCOPED_TRACE(method.toStdString());
    EXPECT_TRUE(front_->api().has(method));
    // Each checks its parameters before it does anything.
    const QJsonObject a = call(method, {{"no_such_parameter", 1}});
    EXPECT_EQ(error_code(a), rpc::kInvalidParams) << error_message(a).toStdString();
    EXPECT_TRUE(error_message(a).contains("no_such_parameter"));
  }
  EXPECT_TRUE(sim().frame_log().empty()) << "a refused call sends nothing";
  // What the front-ends take themselves, and anything else, is not a method of the API.
  for (const char* other : {"login", "readings.subscribe", "readings.unsubscribe", "no.such", "",
                            "Host.Info", "host.info "}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(front_->api().has(QString::fromLatin1(other)));
    EXPECT_EQ(error_code(call(QString::fromLatin1(other))), rpc::kMethodNotFound);
  }
}

// Each number a method takes holds exactly at the ends of its range and not one past them.
TEST_F(ApiTest, EveryRangeHoldsAtItsEndsAndNotOnePast) {
  struct Case {
    const char* method;
    QJsonObject params;
    bool taken;
  };
  const int last = kChannelCount - 1;
  const std::vector<Case> cases = {
      {"channel.move", {{"channel", last}, {"us", 1500}}, true},
      {"channel.move", {{"channel", kChannelCount}, {"us", 1500}}, false},
      {"channel.move", {{"channel", -1}, {"us", 1500}}, false},
      {"channel.options", {{"channel", last}}, true},
      {"channel.options", {{"channel", kChannelCount}}, false},
      {"channel.speed", {{"channel", 1}, {"speed", kMaxSpeed + 1}}, false},
      {"channel.speed", {{"channel", 1}, {"speed", -1}}, false},
      {"channel.acceleration", {{"channel", 1}, {"acceleration", kMaxAcceleration + 1}}, false},
      {"channel.acceleration", {{"channel", 1}, {"acceleration", -1}}, false},
      {"channel.setOptions", {{"channel", 1}, {"speed", kMaxSpeed}}, true},
      {"channel.setOptions", {{"channel", 1}, {"speed", kMaxSpeed + 1}}, false},
      {"channel.setOptions", {{"channel", 1}, {"acceleration", kMaxAcceleration}}, true},
      {"channel.setOptions", {{"channel", 1}, {"acceleration", kMaxAcceleration + 1}}, false},
      {"channel.setOptions", {{"channel", 1}, {"speed", -1}, {"acceleration", -1}}, true},
      {"channel.setOptions", {{"channel", 1}, {"acceleration", -2}}, false},
      {"device.home", {{"device", kMaxDevice}}, true},
      {"device.home", {{"device", kMaxDevice + 1}}, false},
      {"device.moving", {{"device", kMaxDevice}}, true},
      {"device.moving", {{"device", kMaxDevice + 1}}, false},
      {"device.errors", {{"device", 0}}, true},
      {"device.errors", {{"device", -1}}, false},
      {"sensorLog.tail", {{"lines", kMaxSensorLogLines}}, true},
      {"sensorLog.tail", {{"lines", kMaxSensorLogLines + 1}}, false},
      {"sensorLog.tail", {{"lines", 1}}, true},
      {"sensorLog.tail", {{"lines", 0}}, false},
      {"script.run", {{"slot", 6}}, false},
      {"script.run", {{"slot", -1}}, false},
      {"script.get", {{"name", QString(256, 'a')}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " +
                 QJsonDocument(c.params).toJson(QJsonDocument::Compact).toStdString());
    const QJsonObject a = call(QString::fromLatin1(c.method), c.params);
    if (c.taken) {
      EXPECT_TRUE(a.contains("result")) << error_message(a).toStdString();
    } else {
      EXPECT_EQ(error_code(a), rpc::kInvalidParams) << error_message(a).toStdString();
    }
  }
  core().setChannelOptions(1, {});
}

// --- the channel methods -------------------------------------------------------------------

struct ChannelCase {
  const char* method;
  QJsonObject params;
  QJsonObject expected;  // members the result has
  std::string frame;     // what reaches the line, when anything does
};

TEST_F(ApiTest, ChannelMethodsAnswerWhatTheyDidAndTheLineCarriesIt) {
  const std::vector<ChannelCase> cases = {
      {"channel.move",
       {{"channel", 0}, {"us", 1500}},
       {{"channel", 0}, {"us", 1500}},
       target_frame(0, 1500)},
      {"channel.move", {{"channel", 1}, {"us", 3000}}, {{"us", 2400}}, target_frame(1, 2400)},
      {"channel.speed", {{"channel", 1}, {"speed", 20}}, {{"speed", 20}}, "AA 0C 07 01 14 00"},
      {"channel.acceleration",
       {{"channel", 1}, {"acceleration", 5}},
       {{"acceleration", 5}},
       "AA 0C 09 01 05 00"},
      // The ends of the ranges: 0 lifts a limit, 16383 and 255 are the largest.
      {"channel.speed", {{"channel", 1}, {"speed", 0}}, {{"speed", 0}}, "AA 0C 07 01 00 00"},
      {"channel.speed", {{"channel", 1}, {"speed", 16383}}, {{"speed", 16383}}, "AA 0C 07 01 7F 7F"},
      {"channel.acceleration",
       {{"channel", 1}, {"acceleration", 0}},
       {{"acceleration", 0}},
       "AA 0C 09 01 00 00"},
      {"channel.acceleration",
       {{"channel", 1}, {"acceleration", 255}},
       {{"acceleration", 255}},
       "AA 0C 09 01 7F 01"},
      {"channel.position", {{"channel", 0}}, {{"channel", 0}, {"us", 1500}}, "AA 0C 10 00"},
      {"sensor.read", {{"channel", kSensorChannel}}, {{"value", kSensorReading}}, "AA 0C 10 04"},
      {"switch.set",
       {{"channel", kSwitchChannel}, {"on", true}},
       {{"on", true}},
       target_frame(kSwitchChannel, 1800)},
      {"switch.set",
       {{"channel", kSwitchChannel}, {"on", false}},
       {{"on", false}},
       target_frame(kSwitchChannel, 901)},
      {"device.home", {{"device", 12}}, {{"device", 12}}, "AA 0C 22"},
      {"device.moving", {{"device", 12}}, {{"moving", false}}, "AA 0C 13"},
      {"device.errors", {{"device", 12}}, {{"bits", 0}, {"names", QJsonArray()}}, "AA 0C 21"},
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.method);
    sim().clear_frame_log();
    const QJsonObject answer = call(QString::fromLatin1(c.method), c.params);
    ASSERT_TRUE(answer.contains("result")) << error_message(answer).toStdString();
    const QJsonObject result = result_of(answer);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(result.value(it.key()), it.value()) << it.key().toStdString();
    // The line is written as the control's thread serves its events: wait serving them.
    ASSERT_TRUE(pump_until([&] { return !sim().frame_log().empty(); }));
    EXPECT_EQ(sim().frame_log().front(), c.frame);
  }
}

TEST_F(ApiTest, ReadsTakeOnlyServoPositionsAndSensorValuesAndNeverMoveAnything) {
  struct Read {
    const char* method;
    int channel;
    bool taken;
  };
  for (const Read& r : std::vector<Read>{{"channel.position", kSensorChannel, false},
                                         {"channel.position", kSwitchChannel, false},
                                         {"sensor.read", 0, false},
                                         {"sensor.read", kSwitchChannel, false},
                                         {"channel.position", 3, true},
                                         {"sensor.read", kSensorChannel, true}}) {
    SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.channel));
    const QJsonObject a = call(QString::fromLatin1(r.method), {{"channel", r.channel}});
    if (r.taken) {
      EXPECT_TRUE(a.contains("result"));
    } else {
      EXPECT_EQ(error_code(a), rpc::kControlRefused);
      // In the words of the refusal: the channel and its type, not the member that refused.
      EXPECT_TRUE(error_message(a).startsWith(
          QString("channel %1 (Channel%2) is ").arg(r.channel).arg(r.channel + 1)))
          << error_message(a).toStdString();
      EXPECT_TRUE(error_message(a).contains("not a")) << error_message(a).toStdString();
    }
  }
  for (const std::string& frame : sim().frame_log())
    EXPECT_EQ(frame.rfind("AA 0C 10 ", 0), 0u) << "only Get Position frames: " << frame;
  // The readings a front-end polls: servo positions and sensor values, nothing for a switch.
  const QJsonObject values = front_->api().read_channels({3, kSensorChannel, kSwitchChannel});
  EXPECT_TRUE(values.value("3").isDouble());
  EXPECT_EQ(values.value(QString::number(kSensorChannel)), kSensorReading);
  EXPECT_TRUE(values.value(QString::number(kSwitchChannel)).isNull());
}

TEST_F(ApiTest, ChannelsCarryTheirSettingsAndOptionsChangeTheRange) {
  const QJsonArray channels = result_of(call("channels.list")).value("channels").toArray();
  ASSERT_EQ(channels.size(), 24);
  const QJsonObject sensor = channels[kSensorChannel].toObject();
  EXPECT_EQ(sensor.value("kind"), "sensor");
  EXPECT_EQ(sensor.value("device"), 12);
  EXPECT_EQ(sensor.value("port"), core().property("Channel5_Port").toInt());
  EXPECT_EQ(channels[kSwitchChannel].toObject().value("kind"), "switch");
  EXPECT_EQ(channels[0].toObject().value("range"), QJsonArray({100, 2400}));

  const QJsonObject set = call(
      "channel.setOptions",
      {{"channel", 2}, {"name", "wrist"}, {"min_us", 1000}, {"max_us", 2000}, {"home_us", 1200}});
  ASSERT_TRUE(set.contains("result")) << error_message(set).toStdString();
  EXPECT_EQ(result_of(set).value("name"), "wrist");
  EXPECT_EQ(result_of(set).value("range"), QJsonArray({1000, 2000}));
  const QJsonObject options = result_of(call("channel.options", {{"channel", 2}}));
  EXPECT_EQ(options.value("home_us"), 1200);
  EXPECT_EQ(options.value("speed"), -1);
  EXPECT_EQ(core().channelOptions(2).name, "wrist");

  sim().clear_frame_log();
  EXPECT_EQ(result_of(call("channel.move", {{"channel", 2}, {"us", 2300}})).value("us"), 2000);
  EXPECT_EQ(result_of(call("channels.home")).value("channels"), QJsonArray({2}));
  EXPECT_TRUE(pump_until([&] { return sim().frame_log().size() >= 2; }));
  const std::vector<std::string> frames = sim().frame_log();
  EXPECT_TRUE(has_frame(frames, target_frame(2, 2000)));
  EXPECT_TRUE(has_frame(frames, target_frame(2, 1200)));

  EXPECT_EQ(error_code(call("channel.setOptions", {{"channel", 2}, {"min_us", 3000}})),
            rpc::kControlRefused);
}

TEST_F(ApiTest, HostInformationAndTheSensorLogTail) {
  const QJsonObject info = result_of(call("host.info"));
  EXPECT_EQ(info.value("version"), QStringLiteral(TESSIVO_VERSION_TEXT));
  EXPECT_EQ(info.value("timing"), "fast");
  EXPECT_TRUE(info.value("serial").toString().startsWith("Connected"));
  // The device beside the words clients get.
  EXPECT_EQ(info.value("serial_device"), core().serialDevice());
  EXPECT_TRUE(info.value("serial_device").toString().startsWith("/dev/pts/"))
      << info.value("serial_device").toString().toStdString();
  EXPECT_EQ(info.value("tcp_port"), core().listeningPort());
  // The devices the channels name, as the control has them.
  QJsonArray devices;
  for (int n = 0; n < kChannelCount; ++n)
    if (!devices.contains(core().channelDevice(n))) devices.append(core().channelDevice(n));
  EXPECT_EQ(info.value("devices"), devices);
  EXPECT_TRUE(devices.contains(12));
  EXPECT_EQ(info.value("port_open"), true);
  EXPECT_EQ(info.value("script_running"), false);
  EXPECT_EQ(info.value("max_message_chars"), ApiOptions{}.max_message_chars);
  // The front-end's own limit is the one told.
  Api limited(core(), ApiOptions{4096});
  EXPECT_EQ(limited.call("host.info", {}).toObject().value("max_message_chars"), 4096);

  EXPECT_EQ(result_of(call("sensorLog.tail")).value("lines"), QJsonArray());
  QByteArray log;
  for (int i = 0; i < 30; ++i) log += "26,1,2,3,4," + QByteArray::number(i) + ",4,512\r\n";
  base_->write_file("sensor_maestro_host.dat", log);
  const QJsonArray last =
      result_of(call("sensorLog.tail", {{"lines", 3}})).value("lines").toArray();
  EXPECT_EQ(last,
            QJsonArray({"26,1,2,3,4,27,4,512", "26,1,2,3,4,28,4,512", "26,1,2,3,4,29,4,512"}));
  // Fewer lines than asked: all of them, the first included.
  const QJsonArray all = result_of(call("sensorLog.tail")).value("lines").toArray();
  ASSERT_EQ(all.size(), 30);
  EXPECT_EQ(all.first(), "26,1,2,3,4,0,4,512");
  // A log longer than the part read, of long lines: only whole lines, the newest last.
  QByteArray long_log;
  const QByteArray padding(400, 'x');
  int lines = 0;
  while (long_log.size() < 400 * 1024)
    long_log += "L" + QByteArray::number(lines++) + padding + "\r\n";
  base_->write_file("sensor_maestro_host.dat", long_log);
  const QJsonArray tail =
      result_of(call("sensorLog.tail", {{"lines", kMaxSensorLogLines}})).value("lines").toArray();
  ASSERT_FALSE(tail.isEmpty());
  EXPECT_LT(tail.size(), kMaxSensorLogLines);  // the part read holds fewer
  EXPECT_EQ(tail.last().toString(),
            "L" + QString::number(lines - 1) + QString::fromLatin1(padding));
  for (const QJsonValue& line : tail)
    EXPECT_TRUE(line.toString().startsWith("L")) << line.toString().left(20).toStdString();
}

// --- scripts -------------------------------------------------------------------------------

// script.compile answers the compiler's diagnostics beside the listing: for every bad script of
// the shared table exactly its records, with the same positions for CR LF and LF files.
TEST_F(ApiTest, ACompileAnswersTheDiagnosticsOfEveryBadScript) {
  for (const tessivo::testing::DiagnosticCase& c : tessivo::testing::diagnostic_cases()) {
    for (const char* line_end : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::string(c.name) + (line_end[0] == '\r' ? " CR LF" : " LF"));
      const QString name = QString::fromLatin1(c.name) + ".ext";
      QFile file(QDir(base_->folder()).filePath(name));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(QByteArray::fromStdString(tessivo::testing::with_line_ends(c.text, line_end)));
      file.close();
      const QJsonObject compiled = result_of(call("script.compile", {{"name", name}}));
      std::vector<std::string> shown;
      for (const QJsonValue& v : compiled.value("diagnostics").toArray()) {
        const QJsonObject d = v.toObject();
        shown.push_back(std::to_string(d.value("line").toInt()) + ":" +
                        std::to_string(d.value("column").toInt()) + ": " +
                        d.value("severity").toString().toStdString() + ": " +
                        d.value("reason").toString().toStdString());
        EXPECT_GT(d.value("end_column").toInt(), d.value("column").toInt());
      }
      EXPECT_EQ(shown, c.expected);
    }
  }
  // The label a label problem concerns, and the line as written.
  QFile file(QDir(base_->folder()).filePath("labels.ext"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("G loop ;\r\n:loop;\r\nE\r\n");
  file.close();
  const QJsonArray records =
      result_of(call("script.compile", {{"name", "labels.ext"}})).value("diagnostics").toArray();
  ASSERT_EQ(records.size(), 1);
  EXPECT_EQ(records[0].toObject().value("related_line"), 2);
  EXPECT_EQ(records[0].toObject().value("text"), "G loop ;");
  // A run that does not compile says why the same way.
  const QJsonObject run = result_of(call("script.run", {{"name", "labels.ext"}}));
  EXPECT_EQ(run.value("outcome"), "not compiled");
  EXPECT_EQ(run.value("diagnostics"), QJsonValue(records));
}

TEST_F(ApiTest, AScriptIsSavedExactlyCompiledAndRunWithItsSteps) {
  const QString text =
      QString::fromLatin1("; caf\xe9 wave\r\nM 0 1200;\r\n\tD 10;\nM 0 1800;\r\nE");
  const QJsonObject saved = call("script.save", {{"name", "wave.ext"}, {"text", text}});
  ASSERT_TRUE(saved.contains("result")) << error_message(saved).toStdString();
  QFile file(QDir(base_->folder()).filePath("wave.ext"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), text.toLatin1());
  EXPECT_EQ(result_of(call("script.get", {{"name", "wave.ext"}})).value("text"), text);
  EXPECT_TRUE(result_of(call("scripts.list")).value("files").toArray().contains("wave.ext"));

  const QJsonObject compiled = result_of(call("script.compile", {{"name", "wave.ext"}}));
  EXPECT_EQ(compiled.value("compiled"), true);
  EXPECT_EQ(compiled.value("statements"), 3);
  EXPECT_EQ(compiled.value("listing"),
            "*Invalid Command* <; caf\u00e9 wave> \r\n1. <M 0 1200;> Move 1 Servos/Motors\r\n"
            "*Invalid Command* <\tD 10;> \r\n2. <M 0 1800;> Move 1 Servos/Motors\r\n"
            "3. <E> End Script\r\n");

  sim().clear_frame_log();
  const QJsonObject run = result_of(call("script.run", {{"name", "wave.ext"}}));
  EXPECT_EQ(run.value("outcome"), "finished");
  EXPECT_TRUE(pump_until([&] { return sim().frame_log().size() >= 2; }));
  EXPECT_EQ(sim().frame_log(),
            (std::vector<std::string>{target_frame(0, 1200), target_frame(0, 1800)}));
  // The session told the run: its start, its steps (the last one before the end) and its end.
  ASSERT_EQ(told("script.started").size(), 1u);
  EXPECT_EQ(told("script.started")[0].params.value("name"), "wave.ext");
  ASSERT_EQ(told("script.ended").size(), 1u);
  EXPECT_EQ(told("script.ended")[0].params.value("stopped"), false);
  const std::vector<Notice> lines = told("script.line");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().params.value("line"), 3);
  EXPECT_EQ(lines.back().params.value("text"), "End Script");
  EXPECT_EQ(notices_.back().name, "script.ended");

  // A script that does not compile runs nothing and says why.
  base_->write_file("broken.ext", "M 0 1000;\r\n");
  const QJsonObject broken = result_of(call("script.run", {{"name", "broken.ext"}}));
  EXPECT_EQ(broken.value("outcome"), "not compiled");
  EXPECT_EQ(broken.value("listing"), "1. <M 0 1000;> Move 1 Servos/Motors\r\n");

  // A slot runs the file its Scriptname names.
  core().setScriptname1("wave.ext");
  core().setScriptname2("");
  EXPECT_EQ(result_of(call("script.run", {{"slot", 0}})).value("outcome"), "finished");
  EXPECT_EQ(error_code(call("script.run", {{"slot", 1}})), rpc::kControlRefused);
  EXPECT_TRUE(error_message(call("script.run", {{"slot", 2}}))
                  .endsWith("names script3.ext, which is not in the working folder"));
  base_->write_file("script4.ext", "E");
  EXPECT_EQ(result_of(call("script.run", {{"slot", 3}})).value("outcome"), "not compiled");
  EXPECT_EQ(result_of(call("script.stop")).value("stopping"), false);
}

TEST_F(ApiTest, ScriptNamesStayInsideTheWorkingFolder) {
  QDir(base_->folder()).mkpath("sub");
  base_->write_file("robot.ini", "[RobotControl]\nPassword=x\n");
  base_->write_file("sub/inner.ext", "E");
  QFile::link(QDir(base_->folder()).filePath("robot.ini"),
              QDir(base_->folder()).filePath("link.ext"));
  const char* bad[] = {
      "../escape.ext", "/tmp/abs.ext", "sub/inner.ext", ".hidden.ext", "robot.ini", "",
      "a..b.ext",      "tab\t.ext",    "link.ext",      ".ext"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    for (const char* method : {"script.get", "script.compile", "script.run"})
      EXPECT_EQ(error_code(call(QString::fromLatin1(method), {{"name", name}})),
                rpc::kControlRefused)
          << method;
    EXPECT_EQ(error_code(call("script.save", {{"name", name}, {"text", "E"}})),
              rpc::kControlRefused);
  }
  EXPECT_FALSE(QFile::exists(QDir(base_->folder()).filePath("../escape.ext")));
  QFile ini(QDir(base_->folder()).filePath("robot.ini"));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_EQ(ini.readAll(), "[RobotControl]\nPassword=x\n");
  const QJsonArray files = result_of(call("scripts.list")).value("files").toArray();
  EXPECT_EQ(files, QJsonArray());  // the link and the subfolder's file are not listed
  EXPECT_EQ(error_code(call("script.save", {{"name", "euro.ext"}, {"text", "\u20ac"}})),
            rpc::kControlRefused);
  EXPECT_EQ(error_code(call("script.get", {{"name", "missing.ext"}})), rpc::kControlRefused);
}

// --- the session ---------------------------------------------------------------------------

TEST_F(ApiTest, TheSessionLooksForItsClientsStopWhileAScriptWaits) {
  base_->write_file("long.ext", "M 0 1000;\r\nD 60000;\r\nM 0 2000;\r\nE");
  // The moment the D starts, this front-end's client "asks" to stop; the control serves no
  // events inside the wait, only the session's look ends it.
  QObject::connect(&core(), &ControlCore::scriptLine, &core(), [this](int, const QString& text) {
    if (text.startsWith("Delay")) stop_asked_ = true;
  });
  EXPECT_EQ(result_of(call("script.run", {{"name", "long.ext"}})).value("outcome"), "stopped");
  EXPECT_EQ(told("script.ended").at(0).params.value("stopped"), true);
  pump_for(20);
  EXPECT_FALSE(has_frame(sim().frame_log(), target_frame(0, 2000)));
}

TEST_F(ApiTest, TheSessionTellsWhatHappenedAndWhoCausedIt) {
  const QString web = QStringLiteral("web 127.0.0.1:4000");
  ASSERT_TRUE(front_->call(web, "channel.move", {{"channel", 0}, {"us", 1500}}).isObject());
  front_->call(web, "switch.set", {{"channel", kSwitchChannel}, {"on", true}});
  front_->call(web, "device.errors", {{"device", 12}});
  core().moveChannel(1, 1200);  // the host's own
  core().Close_Com_Port();
  core().Open_Com_Port();
  struct Told {
    const char* name;
    QJsonObject params;  // members the notice has
    bool sender;         // whether it names a sender
  };
  const std::vector<Told> expected = {
      {"event.TargetSet", {{"channel", 0}, {"us", 1500}, {"origin", "front-end"}}, true},
      {"event.SwitchSet",
       {{"channel", kSwitchChannel}, {"on", true}, {"origin", "front-end"}},
       true},
      {"event.DeviceErrors", {{"device", 12}, {"bits", 0}, {"names", QJsonArray()}}, true},
      {"event.TargetSet", {{"channel", 1}, {"us", 1200}, {"origin", "host"}}, false},
      {"event.PortClosed", {{"origin", "host"}}, false},
      {"event.PortOpened",
       {{"device", QString::fromStdString(sim().device_path())}, {"origin", "host"}},
       false},
  };
  std::vector<Notice> seen;
  for (const Notice& n : notices_)
    if (n.name != QLatin1String("event.Com_Connected")) seen.push_back(n);
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(seen[i].name, QLatin1String(expected[i].name));
    for (auto it = expected[i].params.begin(); it != expected[i].params.end(); ++it)
      EXPECT_EQ(seen[i].params.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(seen[i].params.value("sender").toString(), expected[i].sender ? web : QString());
  }
  // The legacy serial state is told beside it.
  ASSERT_FALSE(told("event.Com_Connected").empty());
  EXPECT_TRUE(
      told("event.Com_Connected").back().params.value("state").toString().startsWith("Connected"));

  // Once stopped, nothing is told.
  front_->stop();
  notices_.clear();
  base_->write_file("short.ext", "M 0 1100;\r\nE");
  EXPECT_EQ(result_of(call("script.run", {{"name", "short.ext"}})).value("outcome"), "finished");
  core().Close_Com_Port();
  core().Open_Com_Port();
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ApiTest, WithThePortClosedEveryChannelMethodIsRefusedAndNothingIsSent) {
  core().Close_Com_Port();
  sim().clear_frame_log();
  const std::vector<std::pair<const char*, QJsonObject>> calls = {
      {"channel.move", {{"channel", 0}, {"us", 1500}}},
      {"channel.speed", {{"channel", 0}, {"speed", 10}}},
      {"channel.acceleration", {{"channel", 0}, {"acceleration", 10}}},
      {"channel.position", {{"channel", 0}}},
      {"sensor.read", {{"channel", kSensorChannel}}},
      {"switch.set", {{"channel", kSwitchChannel}, {"on", true}}},
      {"device.home", {{"device", 12}}},
      {"channels.home", {}},
      {"device.moving", {{"device", 12}}},
      {"device.errors", {{"device", 12}}},
  };
  for (const auto& [method, params] : calls) {
    SCOPED_TRACE(method);
    const QJsonObject a = call(QString::fromLatin1(method), params);
    EXPECT_EQ(error_code(a), rpc::kPortNotOpen) << error_message(a).toStdString();
    EXPECT_TRUE(error_message(a).startsWith("the serial port is not open"))
        << error_message(a).toStdString();
  }
  // What needs no line is answered, and says the port is closed.
  const QJsonObject info = result_of(call("host.info"));
  EXPECT_EQ(info.value("port_open"), false);
  // A wrong parameter is still the caller's fault first.
  EXPECT_EQ(error_code(call("channel.move", {{"channel", 0}})), rpc::kInvalidParams);
  core().Open_Com_Port();
  EXPECT_EQ(result_of(call("host.info")).value("port_open"), true);
  pump_for(20);
  EXPECT_TRUE(sim().frame_log().empty()) << sim().frame_log().front();
}

TEST_F(ApiTest, ReadsOfItsOwnWaitForTheQuietPoints) {
  std::vector<std::pair<std::string, bool>> seen;
  // At a quiet point of the loop, outside any call: a read may start.
  QTimer::singleShot(1, [&] { seen.emplace_back("quiet", front_->may_read()); });
  ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));
  // Inside one of its own calls: none.
  front_->calls().push({[&] { seen.emplace_back("in a call", front_->may_read()); }, {}, false});
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  // Between a script's statements, in either timing: none (the control would refuse it).
  base_->write_file("two.ext", "M 0 1100;\r\nM 0 1200;\r\nE");
  for (const Timing timing : {Timing::Fast, Timing::Compatible}) {
    core().setTimingMode(timing);
    bool asked = false;
    const QMetaObject::Connection c =
        QObject::connect(&core(), &ControlCore::scriptLine, &core(), [&](int, const QString&) {
          if (!asked) seen.emplace_back("script", front_->may_read());
          asked = true;
        });
    core().runScriptFile("two.ext");
    QObject::disconnect(c);
  }
  // With the port closed: nothing to read.
  core().Close_Com_Port();
  QTimer::singleShot(1, [&] { seen.emplace_back("port closed", front_->may_read()); });
  ASSERT_TRUE(pump_until([&] { return seen.size() == 5; }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"quiet", true},
                                                             {"in a call", false},
                                                             {"script", false},
                                                             {"script", false},
                                                             {"port closed", false}}));
}

// --- the queue -----------------------------------------------------------------------------

TEST_F(ApiTest, QueuedCallsRunOneAtATimeInOrder) {
  std::vector<int> order;
  CallQueue& calls = front_->calls();
  for (int n = 0; n < 3; ++n)
    calls.push({[&order, &calls, n] {
                  EXPECT_TRUE(calls.busy());
                  order.push_back(n);
                },
                {},
                false});
  ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(calls.busy());
}

TEST_F(ApiTest, ACallThatWouldWaitForAScriptIsRefusedUnlessItAsksToWait) {
  base_->write_file("steps.ext", "M 0 1100;\r\nD 5;\r\nM 0 1200;\r\nD 5;\r\nM 0 1300;\r\nE");
  std::vector<std::string> order;
  CallQueue& calls = front_->calls();
  const auto queued = [&](std::string name, bool wait) {
    calls.push({[&order, name] { order.push_back(name + " ran"); },
                [&order, name](const RpcError& e) {
                  EXPECT_EQ(e.code, rpc::kScriptRunning);
                  order.push_back(name + " refused");
                },
                wait});
  };
  // Sent while a script runs (started by a call of the queue): refused at once, unless it
  // asked to wait; then it runs after the script's call.
  bool pushed = false;
  const QMetaObject::Connection c =
      QObject::connect(&core(), &ControlCore::scriptLine, &core(), [&](int, const QString&) {
        if (pushed) return;
        pushed = true;
        queued("move", false);
        queued("waiting move", true);
      });
  calls.push({[&] {
                order.push_back("run starts");
                front_->call("web", "script.run", {{"name", "steps.ext"}});
                order.push_back("run ends");
              },
              {},
              false});
  ASSERT_TRUE(pump_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"run starts", "move refused", "run ends",
                                             "waiting move ran"}));

  // Waiting its turn when a script starts outside the queue (a TCP client's run request, the
  // window's debugger): refused as the script starts, unless it asked to wait.
  order.clear();
  pushed = true;
  queued("earlier move", false);
  queued("earlier waiting move", true);
  core().runScriptFile("steps.ext");
  order.push_back("outside run ended");
  QObject::disconnect(c);
  ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"earlier move refused", "outside run ended",
                                             "earlier waiting move ran"}));
  EXPECT_EQ(calls.size(), 0u);
}

// --- reads fetched together ------------------------------------------------------------------

// Queued as a front-end queues a call of its client; the answer, as call() gives it.
struct QueuedCall {
  const char* method;
  QJsonObject params;
};

// The channels of the tests below, on the emulator's device 12 unless said: servo 0 at 1200 us
// and servo 3 at 1700 us, the sensor reading kSensorReading, servo 7 on a port the device has
// not (it answers none of its frames, and keeps its servos where they are) and servo 6 on device 13, which is not on the line.
class QueuedReadsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    core().setChannel8_Port(kUnansweredPort);
    core().setChannel7_Dev(13);
    // A frame for a channel the device has not is a protocol error, after which the device
    // sends its servos home: here they stay where they are.
    for (const int channel : {0, 3}) sim().set_home(12, channel, sim::kHomeIgnore);
    core().moveChannel(0, 1200);
    core().moveChannel(3, 1700);
    ASSERT_TRUE(pump_until([&] { return sim().frame_log().size() == 2; }));
    sim().clear_frame_log();
    notices_.clear();
  }

  // Queues [calls] at once, as the front-ends do, and waits for every answer.
  std::vector<QJsonObject> queue(const std::vector<QueuedCall>& calls) {
    std::vector<QJsonObject> answers(calls.size());
    std::size_t answered = 0;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const QString method = QString::fromLatin1(calls[k].method);
      const QJsonObject params = calls[k].params;
      front_->calls().push({[this, &answers, &answered, k, method, params] {
                              answers[k] = queued_call(method, params);
                              ++answered;
                            },
                            {},
                            false,
                            front_->api().reads_channel(method, params)});
    }
    EXPECT_TRUE(pump_until([&] { return answered == calls.size(); }));
    return answers;
  }
  QJsonObject queued_call(const QString& method, const QJsonObject& params) {
    try {
      return {{"result", front_->call("web", method, params)}};
    } catch (const RpcError& e) {
      return {{"error", QJsonObject{{"code", e.code}, {"message", e.message}}}};
    }
  }
  // The readings the session told, in order.
  std::vector<QJsonValue> readings_told() const {
    std::vector<QJsonValue> out;
    for (const Notice& n : notices_) {
      if (n.name == "event.PositionRead") out.push_back(n.params.value("us"));
      if (n.name == "event.SensorRead") out.push_back(n.params.value("value"));
    }
    return out;
  }

  static constexpr int kUnansweredPort = 30;
};

QueuedCall position(int channel) { return {"channel.position", {{"channel", channel}}}; }

// The reading a read call answered: null when the device gave none.
QJsonValue reading_of(const QJsonObject& answer) {
  const QJsonObject result = result_of(answer);
  return result.contains("us") ? result.value("us") : result.value("value");
}

// Readings as words, so that a difference reads plainly: "1200 null 512".
std::string words(const std::vector<QJsonValue>& readings) {
  std::string out;
  for (const QJsonValue& v : readings) {
    if (!out.empty()) out += ' ';
    out += v.isNull() ? std::string("null")
           : v.isDouble() ? QString::number(v.toDouble()).toStdString()
                          : std::string("?");
  }
  return out;
}

std::vector<std::string> frames(std::initializer_list<const char*> hex) {
  return {hex.begin(), hex.end()};
}

// Fast timing: reads of one device queued next to each other are fetched in one exchange, and
// each call still answers its own reading and tells it, in the queue's order. A batch the
// device answers short is asked again read by read, so only the read it left unanswered is
// null; a call of anything else in between ends the batch, so the line keeps the calls' order.
TEST_F(QueuedReadsTest, ReadsOfOneDeviceNextToEachOtherAreFetchedTogether) {
  const QJsonValue none = QJsonValue::Null;
  struct Row {
    const char* name;
    std::vector<QueuedCall> calls;
    std::vector<std::string> frames;  // as the emulator took them, in order
    std::vector<QJsonValue> readings;  // of the calls that read, in order
  };
  const std::string move_1 = target_frame(1, 1500);
  const std::vector<Row> rows = {
      {"all answered",
       {position(0), {"sensor.read", {{"channel", kSensorChannel}}}, position(3), position(0)},
       frames({"AA 0C 10 00", "AA 0C 10 04", "AA 0C 10 03", "AA 0C 10 00"}),
       {1200, kSensorReading, 1700, 1200}},
      {"one frame unanswered",
       {position(0), position(7), position(3)},
       frames({"AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 03",  // the batch, short
               "AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 03"}),
       {1200, none, 1700}},
      {"a move in between",
       {position(0), position(7), {"channel.move", {{"channel", 1}, {"us", 1500}}}, position(3),
        position(7)},
       {"AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 00", "AA 0C 10 1E", move_1, "AA 0C 10 03",
        "AA 0C 10 1E", "AA 0C 10 03", "AA 0C 10 1E"},
       {1200, none, 1700, none}},
      {"a read of another device in between",
       {position(0), position(7), position(6), position(3), position(7)},
       frames({"AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 00", "AA 0C 10 1E", "AA 0D 10 06",
               "AA 0C 10 03", "AA 0C 10 1E", "AA 0C 10 03", "AA 0C 10 1E"}),
       {1200, none, none, 1700, none}},
      {"another method in between",
       {position(0), position(7), {"host.info", {}}, position(3), position(7)},
       frames({"AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 03",
               "AA 0C 10 1E", "AA 0C 10 03", "AA 0C 10 1E"}),
       {1200, none, 1700, none}},
      {"a read the method refuses in between",
       {position(0), position(7), position(kSensorChannel), position(3), position(7)},
       frames({"AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 03",
               "AA 0C 10 1E", "AA 0C 10 03", "AA 0C 10 1E"}),
       {1200, none, 1700, none}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim().clear_frame_log();
    notices_.clear();
    const std::vector<QJsonObject> answers = queue(row.calls);
    std::vector<QJsonValue> readings;
    for (std::size_t k = 0; k < row.calls.size(); ++k) {
      const QString method = QString::fromLatin1(row.calls[k].method);
      if (method == "channel.position" && row.calls[k].params.value("channel") == kSensorChannel) {
        EXPECT_EQ(error_code(answers[k]), rpc::kControlRefused);
        continue;
      }
      ASSERT_TRUE(answers[k].contains("result")) << k << error_message(answers[k]).toStdString();
      if (method == "channel.position" || method == "sensor.read")
        readings.push_back(reading_of(answers[k]));
    }
    EXPECT_EQ(words(readings), words(row.readings));
    EXPECT_EQ(words(readings_told()), words(row.readings));
    // A read the device leaves unanswered returns without telling whether the emulator has
    // taken its frame yet.
    pump_until([&] { return sim().frame_log().size() >= row.frames.size(); });
    EXPECT_EQ(sim().frame_log(), row.frames);
  }
}

// Compatible timing keeps one exchange per read: nothing is asked twice.
TEST_F(QueuedReadsTest, CompatibleTimingSendsEachReadOnItsOwn) {
  core().setTiming(QStringLiteral("compatible"));
  const std::vector<QJsonObject> answers = queue({position(0), position(7), position(3)});
  core().setTiming(QStringLiteral("fast"));
  EXPECT_EQ(words({reading_of(answers[0]), reading_of(answers[1]), reading_of(answers[2])}),
            "1200 null 1700");
  EXPECT_EQ(sim().frame_log(), frames({"AA 0C 10 00", "AA 0C 10 1E", "AA 0C 10 03"}));
}

// A batch's calls are each run once or not at all: refused when a script starts during the
// first one's reading (told as it happens), dropped when the front-end stops or its session
// goes there; what the batch fetched is then forgotten, and the next read asks the device.
TEST_F(QueuedReadsTest, ABatchCutShortRunsNoCallTwiceAndLeavesNoReadingBehind) {
  base_->write_file("short.ext", "M 3 1700;\r\nE");
  enum class Cut { ScriptStarts, FrontEndStops, SessionGoes };
  for (const Cut cut : {Cut::ScriptStarts, Cut::FrontEndStops, Cut::SessionGoes}) {
    SCOPED_TRACE(static_cast<int>(cut));
    if (!front_) {
      front_ = std::make_unique<FrontEndSession>(
          core(), ApiOptions{}, [this](const Notice& notice) { notices_.push_back(notice); });
    }
    front_->start();
    sim().clear_frame_log();
    std::vector<std::string> order;
    bool cut_done = false;
    const QMetaObject::Connection c = QObject::connect(
        &core(), &ControlCore::happened, &core(), [&](const ControlEvent& e) {
          if (e.kind != ControlEvent::Kind::PositionRead || cut_done) return;
          cut_done = true;
          if (cut == Cut::ScriptStarts) core().runScriptFile("short.ext");
          if (cut == Cut::FrontEndStops) front_->stop();
          if (cut == Cut::SessionGoes) front_.reset();
        });
    CallQueue& calls = front_->calls();
    for (const int channel : {0, 3, 0}) {
      const QJsonObject params{{"channel", channel}};
      calls.push({[this, &order, channel, params] {
                    const QJsonObject a = queued_call("channel.position", params);
                    order.push_back(std::to_string(channel) + " " +
                                    std::to_string(reading_of(a).toInt()));
                  },
                  [&order, channel](const RpcError& e) {
                    EXPECT_EQ(e.code, rpc::kScriptRunning);
                    order.push_back(std::to_string(channel) + " refused");
                  },
                  false, front_->api().reads_channel("channel.position", params)});
    }
    ASSERT_TRUE(pump_until([&] { return !order.empty(); }));
    QObject::disconnect(c);
    if (front_) {
      EXPECT_EQ(front_->calls().size(), 0u);  // nothing left to run later
    }
    const std::vector<std::string> expected =
        cut == Cut::ScriptStarts ? std::vector<std::string>{"3 refused", "0 refused", "0 1200"}
                                 : std::vector<std::string>{"0 1200"};
    EXPECT_EQ(order, expected);
    // What the batch fetched is not taken for this read: it asks the device. The emulator has
    // taken every frame before it answers, so its log is whole once the read returns (before
    // that, the script's move may still be on its way to it).
    EXPECT_EQ(core().channelPosition(3), 1700);
    std::vector<std::string> line = frames({"AA 0C 10 00", "AA 0C 10 03", "AA 0C 10 00"});
    if (cut == Cut::ScriptStarts) line.push_back(target_frame(3, 1700));
    line.push_back("AA 0C 10 03");
    EXPECT_EQ(sim().frame_log(), line);
  }
}

// --- the envelope --------------------------------------------------------------------------

TEST(ApiParams, ParametersAreCheckedAsTheyAreTaken) {
  const QJsonObject given{{"n", 5},
                          {"half", 2.5},
                          {"big", 1e12},
                          {"flag", true},
                          {"word", "abc"},
                          {"list", QJsonArray{1, 2, 3}},
                          {"mixed", QJsonArray{1, "2"}}};
  const Params p(given);
  struct Case {
    const char* what;
    std::function<void()> take;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a whole number in range", [&] { EXPECT_EQ(p.integer("n", 0, 9), 5); }, true},
      {"below the range", [&] { p.integer("n", 6, 9); }, false},
      {"at the bottom of the range", [&] { EXPECT_EQ(p.integer("n", 5, 9), 5); }, true},
      {"at the top of the range", [&] { EXPECT_EQ(p.integer("n", 0, 5), 5); }, true},
      {"one above the range", [&] { p.integer("n", 0, 4); }, false},
      {"a fallback takes the range too", [&] { p.integer_or("n", 1, 0, 4); }, false},
      {"not whole", [&] { p.integer("half", 0, 9); }, false},
      {"far too big", [&] { p.integer("big", 0, 1 << 30); }, false},
      {"missing", [&] { p.integer("absent", 0, 9); }, false},
      {"a fallback", [&] { EXPECT_EQ(p.integer_or("absent", 7, 0, 9), 7); }, true},
      {"a fallback only when missing", [&] { p.integer_or("half", 7, 0, 9); }, false},
      {"a boolean", [&] { EXPECT_TRUE(p.boolean("flag")); }, true},
      {"a number is no boolean", [&] { p.boolean("n"); }, false},
      {"a text", [&] { EXPECT_EQ(p.text("word", 3), "abc"); }, true},
      {"a text too long", [&] { p.text("word", 2); }, false},
      {"a number is no text", [&] { p.text("n", 10); }, false},
      {"a list",
       [&] {
         EXPECT_EQ(p.integers("list", 1, 3, 3), (QList<int>{1, 2, 3}));
       },
       true},
      {"a list too long", [&] { p.integers("list", 1, 3, 2); }, false},
      {"a list item at either end", [&] { EXPECT_EQ(p.integers("list", 1, 3, 9).size(), 3); },
       true},
      {"a list item one past the top", [&] { p.integers("list", 0, 2, 9); }, false},
      {"a list item out of range", [&] { p.integers("list", 2, 3, 3); }, false},
      {"a list with a text", [&] { p.integers("mixed", 0, 9, 9); }, false},
      {"only the names given",
       [&] {
         p.allow_only({"n", "half", "big", "flag", "word", "list", "mixed"});
       },
       true},
      {"an unknown name", [&] { p.allow_only({"n"}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.take();
      EXPECT_TRUE(c.ok) << "taken";
    } catch (const RpcError& e) {
      EXPECT_FALSE(c.ok) << e.message.toStdString();
      EXPECT_EQ(e.code, rpc::kInvalidParams);
      EXPECT_TRUE(e.message.startsWith("parameter \"") || e.message.startsWith("unknown"))
          << e.message.toStdString();
    }
  }
}

TEST(ApiStepNotices, NoStepIsLostFromTheCountAndTheLastIsAlwaysTold) {
  struct Told {
    int line;
    int skipped;
  };
  std::vector<Told> told;
  StepNotices steps([&](int line, const QString&, int skipped) {
    told.push_back({line, skipped});
  });
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    told.clear();
    steps.started();
    constexpr int kSteps = 200;
    for (int n = 1; n <= kSteps; ++n) steps.step(n, QStringLiteral("step"));
    steps.flush();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front().line, 1) << "the first step of a run is told at once";
    EXPECT_EQ(told.back().line, kSteps);
    // Every step was told or counted in the next one told.
    int accounted = 0;
    for (const Told& t : told) accounted += 1 + t.skipped;
    EXPECT_EQ(accounted, kSteps);
    steps.flush();  // nothing waits: nothing more
    EXPECT_EQ(told.back().line, kSteps);
  }
}

}  // namespace
}  // namespace tessivo::api::testing
