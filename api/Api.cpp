/*
 * Turns a method name and its JSON parameters into work on the control and a JSON answer. call()
 * finds the handler in table() and runs it inside refused_as_error, so a refusal by the control
 * leaves as an RpcError with a fitting code. A handler first settles which parameters it takes,
 * then reads them with their ranges, and then acts on core_ or on the Motion object that goes with
 * it. Where the control may send something other than what was asked, a TargetsSent listens during
 * the call and the answer is built from what it heard. Between calls nothing is kept here except
 * the reference to the control and the options.
 */
#include "api/Api.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <QSysInfo>
#include <algorithm>
#include <exception>
#include <limits>
#include <map>

#include "api/JsonRpc.h"
#include "api/Motion.h"

#ifndef TESSIVO_VERSION
// Has to be a string literal, also when the build defines it, because host_info passes it to
// QStringLiteral.
#define TESSIVO_VERSION "unknown"
#endif

namespace tessivo::api {

namespace {

// Limit for script names and channel names; poses and sequences have their own,
// kMaxMotionNameChars.
constexpr int kMaxNameChars = 255;
// Upper bound of the microsecond parameters as they come in. A value within it may still be sent
// as another one, since the control clamps a move afterwards.
constexpr int kMaxPulse = 32767;
// The API counts the slots 0 to 5, while the control's properties count them 1 to 6 (Scriptname1
// to Scriptname6).
constexpr int kSlots = 6;
// What one read costs the control: the fixed reply collection of compatible timing, and a
// generous figure for fast timing, where the exchange ends as soon as its reply is in.
constexpr int kCompatibleReadMs = 200;
constexpr int kFastReadMs = 10;
// Decides for one channel (3 * 200 = 600 ms, raised to 1000); from two channels on the reads
// themselves ask for more (1200 ms).
constexpr int kCompatibleFloorMs = 1000;
// Decides up to three channels (3 * 10 * 3 = 90 ms, raised to 100); four channels already need 120
// ms.
constexpr int kFastFloorMs = 100;
// The sensor log is read from its end, this much at most.
constexpr qint64 kSensorLogTailBytes = 256 * 1024;

// The words are part of script.run's answer, so clients may compare them. Without a default label
// a compiler can warn about an outcome that has no word yet; at run time such a value falls
// through to "unknown".
const char* outcome_name(ControlCore::ScriptOutcome outcome) {
  switch (outcome) {
    case ControlCore::ScriptOutcome::Finished:
      return "finished";
    case ControlCore::ScriptOutcome::Stopped:
      return "stopped";
    case ControlCore::ScriptOutcome::NotCompiled:
      return "not compiled";
    case ControlCore::ScriptOutcome::Refused:
      return "refused";
  }
  return "unknown";
}

QJsonObject diagnostic_json(const ControlCore::ScriptDiagnostic& d) {
  QJsonObject o{{QStringLiteral("line"), d.line},
                {QStringLiteral("column"), d.column},
                {QStringLiteral("end_column"), d.end_column},
                {QStringLiteral("severity"), d.error ? QStringLiteral("error") : QStringLiteral("warning")},
                {QStringLiteral("reason"), d.reason},
                {QStringLiteral("text"), d.text}};
  // The key is left out when there is no related line, so a client tests for its presence and not
  // for zero.
  if (d.related_line > 0) o.insert(QStringLiteral("related_line"), d.related_line);
  return o;
}

// Answer of script.compile, and the source from which script_run picks "listing" and "diagnostics"
// by key; a key renamed here has to be renamed there too.
QJsonObject compile_json(const QString& name, const ControlCore::ScriptCompile& c) {
  QJsonArray diagnostics;
  for (const ControlCore::ScriptDiagnostic& d : c.diagnostics) diagnostics.append(diagnostic_json(d));
  return {{QStringLiteral("name"), name},
          {QStringLiteral("compiled"), c.compiled},
          {QStringLiteral("lines"), c.lines},
          {QStringLiteral("statements"), c.statements},
          {QStringLiteral("listing"), c.listing},
          {QStringLiteral("diagnostics"), diagnostics}};
}

// The control's refusals become API errors with the words of the refusal (what was wrong, not
// the member of the control that refused; never a password): the port not open and a script
// running with codes of their own, everything else (tessivo::ControlError, a
// std::runtime_error) as refused.
template <typename Call>
auto refused_as_error(Call&& call) -> decltype(call()) {
  // Catch clauses are tried from the top, so std::exception stays last: placed higher, it could
  // take the refusals that have codes of their own.
  try {
    return call();
  } catch (const RpcError&) {
    // An error raised by a handler itself, such as the kInvalidParams of script_run, keeps its
    // code and words.
    throw;
  } catch (const PortNotOpenError& e) {
    throw RpcError{rpc::kPortNotOpen, refusalReason(e)};
  } catch (const ScriptRunningError& e) {
    throw RpcError{rpc::kScriptRunning, refusalReason(e)};
  } catch (const std::exception& e) {
    throw RpcError{rpc::kControlRefused, refusalReason(e)};
  }
}

// The targets the control sends while one lives: what a call caused, as the control told it.
class TargetsSent {
 public:
  // Connected without a context object, the lambda runs directly in the emitting call, so a target
  // announced during a move is in sent_ before the move returns. The lambda holds this, which is
  // why the object can be neither copied nor assigned.
  explicit TargetsSent(ControlCore& core)
      : connection_(QObject::connect(&core, &ControlCore::happened, [this](const ControlEvent& e) {
          // A client's request or a script served meanwhile is not this call's doing.
          if (e.kind == ControlEvent::Kind::TargetSet && e.origin != ControlEvent::Origin::Client &&
              e.origin != ControlEvent::Origin::Script)
            sent_[e.channel] = e.value;
        })) {}
  // Also reached when the control throws in the middle of a call; without it the control would go
  // on calling a lambda whose object is gone.
  ~TargetsSent() { QObject::disconnect(connection_); }
  TargetsSent(const TargetsSent&) = delete;
  TargetsSent& operator=(const TargetsSent&) = delete;

  // The last target sent to [channel], null when none was.
  QJsonValue of(int channel) const {
    const auto it = sent_.find(channel);
    return it == sent_.end() ? QJsonValue() : QJsonValue(it->second);
  }
  // The channels sent a target, in order.
  QJsonArray channels() const {
    QJsonArray out;
    for (const auto& [channel, us] : sent_) out.append(channel);
    return out;
  }

 private:
  // Channel to microseconds, one entry per channel: a later target overwrites an earlier one, and
  // a channel sent two targets is listed once. Declared before connection_, so the map exists by
  // the time the first event can arrive.
  std::map<int, double> sent_;
  QMetaObject::Connection connection_;
};

}  // namespace

// The keys are the parameter names channel.setOptions takes, so a client can send back a field
// under the name it read it by.
QJsonObject options_json(const ChannelOptions& o) {
  return {{QStringLiteral("name"), o.name},     {QStringLiteral("min_us"), o.min_us},
          {QStringLiteral("max_us"), o.max_us}, {QStringLiteral("home_us"), o.home_us},
          {QStringLiteral("speed"), o.speed},   {QStringLiteral("acceleration"), o.acceleration}};
}

// The control is held by reference and has to outlive this object; the options are a copy.
Api::Api(ControlCore& core, ApiOptions options) : core_(core), options_(options) {}

int Api::channel_type(int channel) const { return core_.channelType(channel); }

int Api::channel_device(int channel) const { return core_.channelDevice(channel); }

// Three times the cost of the reads, but not below the floor of the timing. Five channels give 3 *
// 200 * 5 = 3000 ms in compatible timing and 3 * 10 * 5 = 150 ms in fast timing.
int Api::min_poll_interval_ms(int channels) const {
  const bool compatible = core_.timingMode() == Timing::Compatible;
  const int per_read = compatible ? kCompatibleReadMs : kFastReadMs;
  const int floor = compatible ? kCompatibleFloorMs : kFastFloorMs;
  return std::max(floor, 3 * per_read * std::max(channels, 1));
}

QJsonObject Api::host_info() const {
  QJsonArray devices;
  // Beside the array because a QSet has no order: devices are listed once, in the order the
  // channels first name them, so channels on 12, 12, 13, 12 give [12, 13].
  QSet<int> seen;
  for (int n = 0; n < kChannelCount; ++n) {
    const int device = channel_device(n);
    if (!seen.contains(device)) devices.append(device);
    seen.insert(device);
  }
  // The poll interval told here is the one for a single channel; a client that polls more of them
  // has to reckon with a longer one.
  return {{QStringLiteral("product"), QStringLiteral("tessivo")},
          {QStringLiteral("version"), QStringLiteral(TESSIVO_VERSION)},
          {QStringLiteral("host"), QSysInfo::machineHostName()},
          {QStringLiteral("control_version"), core_.Version()},
          {QStringLiteral("company"), core_.Company()},
          {QStringLiteral("timing"), core_.timing()},
          {QStringLiteral("serial"), core_.Com_Connected()},
          {QStringLiteral("serial_device"), core_.serialDevice()},
          {QStringLiteral("port_open"), core_.portOpen()},
          {QStringLiteral("tcp_port"), static_cast<int>(core_.listeningPort())},
          {QStringLiteral("tcp_clients"), static_cast<int>(core_.TCP_Active_Connections())},
          {QStringLiteral("channel_limit"), static_cast<int>(core_.Channel_Limit())},
          {QStringLiteral("devices"), devices},
          {QStringLiteral("script_running"), core_.scriptRunning()},
          {QStringLiteral("max_message_chars"), options_.max_message_chars},
          {QStringLiteral("min_poll_interval_ms"), min_poll_interval_ms(1)}};
}

QJsonObject Api::channel_entry(int channel) const {
  const int type = channel_type(channel);
  const ChannelOptions options = core_.channelOptions(channel);
  // Both ends at zero mean that the channel has no range of its own. One end other than zero is
  // enough to count as a range, and the end left at zero is then clamped like any other value.
  const bool ranged = options.min_us != 0 || options.max_us != 0;
  // A move is clamped into the channel's own range, then into the line's limits.
  const int low = ranged ? std::clamp(options.min_us, kPulseMinUs, kPulseMaxUs) : kPulseMinUs;
  // With max_us below min_us the reply still gives an ordered pair: 1800 and 1200, if both lie
  // within the line's limits, come out as [1800, 1800]. The "options" object beside it shows the
  // stored values unclamped.
  const int high = ranged ? std::clamp(options.max_us, kPulseMinUs, kPulseMaxUs) : kPulseMaxUs;
  return {{QStringLiteral("channel"), channel},
          {QStringLiteral("type"), type},
          {QStringLiteral("kind"), QLatin1String(channelTypeName(type))},
          {QStringLiteral("device"), channel_device(channel)},
          {QStringLiteral("port"), core_.channelPort(channel)},
          {QStringLiteral("name"), options.name},
          {QStringLiteral("range"), QJsonArray{low, std::max(low, high)}},
          {QStringLiteral("options"), options_json(options)}};
}

// Unlike channel.position and sensor.read, which answer an exception of the control with an error,
// this keeps going: one channel that fails costs its own value and leaves the others readable.
QJsonObject Api::read_channels(const QList<int>& channels) {
  QJsonObject values;
  for (int channel : channels) {
    // Stays null for a negative reading, for a channel that is neither servo nor sensor, and for
    // one whose read throws. Zero counts as a reading.
    QJsonValue value = QJsonValue::Null;
    try {
      const int type = channel_type(channel);
      if (type == kChannelServo) {
        const double us = core_.channelPosition(channel);
        if (us >= 0) value = us;
      } else if (type == kChannelSensor) {
        const int reading = core_.sensorValue(channel);
        if (reading >= 0) value = reading;
      }
    } catch (const std::exception&) {
      // The channel's live type differs from its setting: no reading.
    }
    // Outside the try, so a channel without a reading still gets its key. JSON keys are strings,
    // hence the number as text; a channel listed twice is read twice but has one key.
    values.insert(QString::number(channel), value);
  }
  return values;
}

// --- the methods ---------------------------------------------------------------------------

const std::map<QString, Api::Method>& Api::table() {
  // Built once, on first use. A new method needs its entry here to be known to has(), methods()
  // and call(); one that reads a single channel belongs in the table of reads_channel too, and one
  // that stops things may belong in is_stop_method.
  static const std::map<QString, Method> kMethods = {
      {QStringLiteral("host.info"), &Api::host_info_method},
      {QStringLiteral("channels.list"), &Api::channels_list},
      {QStringLiteral("channel.move"), &Api::channel_move},
      {QStringLiteral("channel.speed"), &Api::channel_speed},
      {QStringLiteral("channel.acceleration"), &Api::channel_acceleration},
      {QStringLiteral("channel.position"), &Api::channel_position},
      {QStringLiteral("sensor.read"), &Api::sensor_read},
      {QStringLiteral("switch.set"), &Api::switch_set},
      {QStringLiteral("device.home"), &Api::device_home},
      {QStringLiteral("channels.home"), &Api::channels_home},
      {QStringLiteral("device.moving"), &Api::device_moving},
      {QStringLiteral("device.errors"), &Api::device_errors},
      {QStringLiteral("scripts.list"), &Api::scripts_list},
      {QStringLiteral("script.get"), &Api::script_get},
      {QStringLiteral("script.save"), &Api::script_save},
      {QStringLiteral("script.compile"), &Api::script_compile},
      {QStringLiteral("script.run"), &Api::script_run},
      {QStringLiteral("script.stop"), &Api::script_stop},
      {QStringLiteral("channel.options"), &Api::channel_options},
      {QStringLiteral("channel.setOptions"), &Api::channel_set_options},
      {QStringLiteral("sensorLog.tail"), &Api::sensor_log_tail},
      {QStringLiteral("robot.stopAll"), &Api::robot_stop_all},
      {QStringLiteral("channel.enable"), &Api::channel_enable},
      {QStringLiteral("pose.list"), &Api::pose_list},
      {QStringLiteral("pose.save"), &Api::pose_save},
      {QStringLiteral("pose.delete"), &Api::pose_delete},
      {QStringLiteral("pose.apply"), &Api::pose_apply},
      {QStringLiteral("sequence.list"), &Api::sequence_list},
      {QStringLiteral("sequence.save"), &Api::sequence_save},
      {QStringLiteral("sequence.delete"), &Api::sequence_delete},
      {QStringLiteral("sequence.play"), &Api::sequence_play},
      {QStringLiteral("sequence.stop"), &Api::sequence_stop},
      {QStringLiteral("sequence.export"), &Api::sequence_export},
  };
  return kMethods;
}

bool Api::has(const QString& method) const { return table().contains(method); }

QStringList Api::methods() {
  QStringList names;
  for (const auto& [name, method] : table()) names << name;
  return names;
}

// Makes the same parameter checks as channel_position and sensor_read without touching the line,
// and has to be kept in step with them: a call announced as a reading here but refused there would
// have its channel fetched for nothing.
int Api::reads_channel(const QString& method, const QJsonObject& params) const {
  // The methods that read one channel, and the type of channel each one reads.
  static const std::map<QString, int> kReads = {
      {QStringLiteral("channel.position"), kChannelServo},
      {QStringLiteral("sensor.read"), kChannelSensor},
  };
  const auto it = kReads.find(method);
  if (it == kReads.end()) return -1;
  try {
    const Params p(params);
    p.allow_only({"channel"});
    const int channel = p.integer("channel", 0, kChannelCount - 1);
    // The type has to fit the method: "sensor.read" on a servo channel gives -1, so it is not
    // fetched ahead, and what becomes of it is decided when it runs.
    return channel_type(channel) == it->second ? channel : -1;
  } catch (const RpcError&) {
    return -1;  // refused when it runs, without a reading
  } catch (const std::exception&) {
    return -1;  // a channel type out of the table's range: the same
  }
}

QJsonValue Api::call(const QString& method, const QJsonObject& raw) {
  const auto it = table().find(method);
  // The name comes from the client, so the message quotes its first 60 characters at most.
  if (it == table().end())
    throw RpcError{rpc::kMethodNotFound, QStringLiteral("no method \"%1\"").arg(method.left(60))};
  const Params params(raw);
  return refused_as_error([&]() -> QJsonValue { return (this->*(it->second))(params); });
}

QJsonValue Api::host_info_method(const Params& p) {
  p.allow_only({});
  return host_info();
}

QJsonValue Api::channels_list(const Params& p) {
  p.allow_only({});
  QJsonArray channels;
  for (int n = 0; n < kChannelCount; ++n) channels.append(channel_entry(n));
  return QJsonObject{{QStringLiteral("channels"), channels}};
}

QJsonValue Api::channel_move(const Params& p) {
  p.allow_only({"channel", "us"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  const int us = p.integer("us", 0, kMaxPulse);
  // The target as the control sent it, after the channel's range and the line's limits.
  const TargetsSent sent(core_);
  // The listener above has to exist before this line, or the target would go out unheard and the
  // answer would say null. The answer's "us" can therefore differ from the one asked for.
  core_.moveChannel(channel, us);
  return QJsonObject{{QStringLiteral("channel"), channel},
                     {QStringLiteral("us"), sent.of(channel)}};
}

// Answers the speed as it was asked for, not as reported by the control. The range starts at 0
// here, while channel.setOptions also takes -1; acceleration is handled in the same way.
QJsonValue Api::channel_speed(const Params& p) {
  p.allow_only({"channel", "speed"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  const int speed = p.integer("speed", 0, kMaxSpeed);
  core_.setChannelSpeed(channel, speed);
  return QJsonObject{{QStringLiteral("channel"), channel}, {QStringLiteral("speed"), speed}};
}

QJsonValue Api::channel_acceleration(const Params& p) {
  p.allow_only({"channel", "acceleration"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  const int acceleration = p.integer("acceleration", 0, kMaxAcceleration);
  core_.setChannelAcceleration(channel, acceleration);
  return QJsonObject{{QStringLiteral("channel"), channel},
                     {QStringLiteral("acceleration"), acceleration}};
}

QJsonValue Api::channel_position(const Params& p) {
  p.allow_only({"channel"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  // A negative position is answered as null, a call that succeeded without a reading; a refusal by
  // the control throws and becomes an error instead.
  const double us = core_.channelPosition(channel);
  return QJsonObject{{QStringLiteral("channel"), channel},
                     {QStringLiteral("us"), us < 0 ? QJsonValue() : QJsonValue(us)}};
}

QJsonValue Api::sensor_read(const Params& p) {
  p.allow_only({"channel"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  const int value = core_.sensorValue(channel);
  // Zero is a value like others; a negative one becomes null.
  return QJsonObject{{QStringLiteral("channel"), channel},
                     {QStringLiteral("value"), value < 0 ? QJsonValue() : value}};
}

QJsonValue Api::switch_set(const Params& p) {
  p.allow_only({"channel", "on"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  const bool on = p.boolean("on");
  core_.setSwitch(channel, on);
  return QJsonObject{{QStringLiteral("channel"), channel}, {QStringLiteral("on"), on}};
}

QJsonValue Api::device_home(const Params& p) {
  p.allow_only({"device"});
  const int device = p.integer("device", 0, kMaxDevice);
  core_.goHome(device);
  return QJsonObject{{QStringLiteral("device"), device}};
}

QJsonValue Api::channels_home(const Params& p) {
  p.allow_only({});
  const TargetsSent sent(core_);
  // Which channels get a target is up to the control, so the answer lists those it announced while
  // homing, and is an empty array when there were none.
  core_.homeChannels();
  return QJsonObject{{QStringLiteral("channels"), sent.channels()}};
}

QJsonValue Api::device_moving(const Params& p) {
  p.allow_only({"device"});
  const int device = p.integer("device", 0, kMaxDevice);
  const int state = core_.movingState(device);
  // Three answers from one number: negative gives null, 1 gives true, another value such as 0
  // gives false.
  return QJsonObject{{QStringLiteral("device"), device},
                     {QStringLiteral("moving"), state < 0 ? QJsonValue() : state == 1}};
}

QJsonValue Api::device_errors(const Params& p) {
  p.allow_only({"device"});
  const int device = p.integer("device", 0, kMaxDevice);
  const int bits = core_.maestroErrors(device);
  // Zero bits are passed on as 0, so a client can tell a device with no error bit set from one
  // that gave no answer, which is null.
  return QJsonObject{
      {QStringLiteral("device"), device},
      {QStringLiteral("bits"), bits < 0 ? QJsonValue() : bits},
      {QStringLiteral("names"), QJsonArray::fromStringList(ControlCore::maestroErrorNames(bits))}};
}

QJsonValue Api::scripts_list(const Params& p) {
  p.allow_only({});
  QJsonArray slot_list;
  for (int s = 0; s < kSlots; ++s) {
    // Slot 0 is the property Scriptname1, slot 5 is Scriptname6. The key is a named variable so
    // that the characters constData() points to live through the property() call. A slot without a
    // name is listed with an empty one.
    const QByteArray key = "Scriptname" + QByteArray::number(s + 1);
    slot_list.append(
        QJsonObject{{QStringLiteral("slot"), s},
                    {QStringLiteral("name"), core_.property(key.constData()).toString()}});
  }
  return QJsonObject{{QStringLiteral("files"), QJsonArray::fromStringList(core_.scriptFiles())},
                     {QStringLiteral("slots"), slot_list},
                     {QStringLiteral("running"), core_.scriptRunning()}};
}

QJsonValue Api::script_get(const Params& p) {
  p.allow_only({"name"});
  const QString name = p.text("name", kMaxNameChars);
  return QJsonObject{{QStringLiteral("name"), name},
                     {QStringLiteral("text"), core_.scriptText(name)}};
}

QJsonValue Api::script_save(const Params& p) {
  p.allow_only({"name", "text"});
  const QString name = p.text("name", kMaxNameChars);
  // No limit of its own: a script is as long as the message that carries it, which the front-end
  // bounds by max_message_chars.
  const QString text = p.text("text", std::numeric_limits<int>::max());
  core_.saveScript(name, text);
  return QJsonObject{{QStringLiteral("name"), name},
                     {QStringLiteral("bytes"), static_cast<int>(text.size())}};
}

QJsonValue Api::script_compile(const Params& p) {
  p.allow_only({"name"});
  const QString name = p.text("name", kMaxNameChars);
  return compile_json(name, core_.compileScript(name));
}

// The outcome tells how the run ended, so the answer comes after the script and not at its start.
// Calls that must get through meanwhile are the ones is_stop_method names.
QJsonValue Api::script_run(const Params& params) {
  params.allow_only({"name", "slot"});
  // The two are equal when both are given and when neither is, so one comparison refuses both
  // cases.
  if (params.has("name") == params.has("slot"))
    throw RpcError{rpc::kInvalidParams, QStringLiteral("give either \"name\" or \"slot\"")};
  QString name;
  ControlCore::ScriptOutcome outcome{};
  if (params.has("name")) {
    name = params.text("name", kMaxNameChars);
    outcome = core_.runScriptFile(name);
  } else {
    const int slot = params.integer("slot", 0, kSlots - 1);
    const QByteArray key = "Scriptname" + QByteArray::number(slot + 1);
    // Looked up for the answer and for the check below. A blank name skips that check and is left
    // to runScriptSlot, whose outcome then says what happened.
    name = core_.property(key.constData()).toString();
    // A client's run request for a slot whose file is missing just does not compile; here the
    // caller learns why.
    if (!name.trimmed().isEmpty() && !QFileInfo(QDir(core_.workingFolder()), name).isFile())
      throw RpcError{rpc::kControlRefused,
                     QStringLiteral("slot %1 names %2, which is not in the working folder")
                         .arg(slot)
                         .arg(name)};
    outcome = core_.runScriptSlot(slot);
  }
  QJsonObject result{{QStringLiteral("name"), name},
                     {QStringLiteral("outcome"), QLatin1String(outcome_name(outcome))}};
  // An outcome carries no text, so the script is compiled once more for its listing and
  // diagnostics. Other outcomes are answered without these two keys.
  if (outcome == ControlCore::ScriptOutcome::NotCompiled) {
    // The listing says why; a slot's file that cannot be read has none.
    try {
      const QJsonObject compile = compile_json(name, core_.compileScript(name));
      result.insert(QStringLiteral("listing"), compile.value(QStringLiteral("listing")));
      result.insert(QStringLiteral("diagnostics"), compile.value(QStringLiteral("diagnostics")));
    } catch (const std::exception&) {
      // The run has already given its outcome, so a failure while looking for the reason must not
      // turn the answer into an error; the keys are there, but empty.
      result.insert(QStringLiteral("listing"), QString());
      result.insert(QStringLiteral("diagnostics"), QJsonArray());
    }
  }
  return result;
}

QJsonValue Api::script_stop(const Params& p) {
  p.allow_only({});
  return QJsonObject{{QStringLiteral("stopping"), core_.stopScript()}};
}

QJsonValue Api::channel_options(const Params& p) {
  p.allow_only({"channel"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  QJsonObject o = options_json(core_.channelOptions(channel));
  o.insert(QStringLiteral("channel"), channel);
  return o;
}

QJsonValue Api::channel_set_options(const Params& params) {
  params.allow_only({"channel", "name", "min_us", "max_us", "home_us", "speed", "acceleration"});
  const int channel = params.integer("channel", 0, kChannelCount - 1);
  // Starts from the stored options so that a parameter left out keeps its value: {"channel": 3,
  // "speed": 20} changes the speed alone. The parameters are read before setChannelOptions is
  // called, so a refused one leaves the stored options as they were.
  ChannelOptions o = core_.channelOptions(channel);
  o.name = params.text_or("name", o.name, kMaxNameChars);
  o.min_us = params.integer_or("min_us", o.min_us, 0, kMaxPulse);
  o.max_us = params.integer_or("max_us", o.max_us, 0, kMaxPulse);
  o.home_us = params.integer_or("home_us", o.home_us, 0, kMaxPulse);
  o.speed = params.integer_or("speed", o.speed, -1, kMaxSpeed);
  o.acceleration = params.integer_or("acceleration", o.acceleration, -1, kMaxAcceleration);
  core_.setChannelOptions(channel, o);
  // Read back from the control after storing, so "range" already reflects the new ends.
  return channel_entry(channel);
}

QJsonValue Api::sensor_log_tail(const Params& p) {
  p.allow_only({"lines"});
  const int lines = p.integer_or("lines", 50, 1, kMaxSensorLogLines);
  QFile file(QDir(core_.workingFolder()).filePath(QLatin1String(kSensorLogName)));
  QJsonArray out;
  // A log that does not exist yet is no error: the answer is an empty list.
  if (!file.exists()) return QJsonObject{{QStringLiteral("lines"), out}};
  if (!file.open(QIODevice::ReadOnly))
    throw RpcError{rpc::kControlRefused,
                   QStringLiteral("cannot read the sensor log: ") + file.errorString()};
  const qint64 size = file.size();
  // A log of 300 KiB (307200 bytes) is read from byte 45056 on, a shorter one than the limit from
  // 0. With long lines the tail may hold fewer of them than were asked for.
  const qint64 start = std::max<qint64>(0, size - kSensorLogTailBytes);
  file.seek(start);
  QList<QByteArray> all = file.read(kSensorLogTailBytes).split('\n');
  // Dropped even if the cut happens to fall on the start of a line, which cannot be seen from
  // here. Read from byte 0, the first line is whole and stays.
  if (start > 0 && !all.isEmpty()) all.removeFirst();  // cut in the middle
  // A final newline makes split() return an empty last piece ("a\nb\n" gives "a", "b" and ""),
  // which would otherwise count as one of the lines asked for. An empty file becomes an empty list
  // in the same way.
  if (!all.isEmpty() && all.last().isEmpty()) all.removeLast();
  // With 120 lines and 50 asked for, the copy starts at index 70; with fewer than asked for, at 0.
  const qsizetype first = std::max<qsizetype>(0, all.size() - lines);
  for (qsizetype i = first; i < all.size(); ++i) {
    QByteArray line = all[i];
    if (line.endsWith('\r')) line.chop(1);
    // Latin-1 maps each byte to one character, so no byte of the log can fail to decode.
    out.append(QString::fromLatin1(line));
  }
  return QJsonObject{{QStringLiteral("lines"), out}};
}

// --- stop everything, enabled, poses and sequences --------------------------------------------

QJsonObject stop_all(ControlCore& core) {
  // The sequence goes first, so that no further frame of it follows once the control has switched
  // the pulses off. Being a free function, this needs the control alone and can be called past a
  // queue of waiting calls.
  Motion::of(core).stop();
  const ControlCore::StopAll done = core.stopAll();
  QJsonArray channels;
  for (int channel : done.channels) channels.append(channel);
  return {{QStringLiteral("scriptStopped"), done.script_stopped},
          {QStringLiteral("channels"), channels}};
}

// "sequence.stop" is not among them and is treated as an ordinary call. A new method that has to
// get through while a script runs must be added here as well as to the table.
bool is_stop_method(const QString& method) {
  return method == QLatin1String("script.stop") || method == QLatin1String("robot.stopAll");
}

QJsonValue Api::robot_stop_all(const Params& p) {
  p.allow_only({});
  return stop_all(core_);
}

QJsonValue Api::channel_enable(const Params& p) {
  p.allow_only({"channel", "on", "us"});
  const int channel = p.integer("channel", 0, kChannelCount - 1);
  const bool on = p.boolean("on");
  // Set up before both branches, so the answer's "us" is what the control announced for this
  // channel, whether it was switched on or off, or null if it announced nothing.
  const TargetsSent sent(core_);
  if (!on) {
    // Checked before pulsesOff, so a contradictory call changes nothing.
    if (p.has("us"))
      throw RpcError{rpc::kInvalidParams, QStringLiteral("\"us\" goes with \"on\": true only")};
    core_.pulsesOff(channel);
  } else {
    int us = 0;
    if (p.has("us")) {
      // Starts at 1, where channel.move takes 0 as well: switching on needs a real pulse, just as
      // a last target of 0 is not accepted below.
      us = p.integer("us", 1, kMaxPulse);
    } else {
      // Without "us" the pulse comes from the channel's last target, which is asked for on servos
      // alone. With "us" given, the type is left to moveChannel.
      if (channel_type(channel) != kChannelServo)
        throw RpcError{rpc::kControlRefused,
                       QStringLiteral("channel %1 is not a servo").arg(channel)};
      const double last = core_.lastPulseTarget(channel);
      if (last <= 0)
        throw RpcError{
            rpc::kControlRefused,
            QStringLiteral("channel %1 has had no target to turn on at: give \"us\"").arg(channel)};
      // Rounds to the nearest microsecond: 1500.25 gives 1500, 1500.75 gives 1501. Adding a half
      // and cutting off is right because the value is above zero here.
      us = static_cast<int>(last + 0.5);
    }
    core_.moveChannel(channel, us);
  }
  return QJsonObject{{QStringLiteral("channel"), channel},
                     {QStringLiteral("on"), on},
                     {QStringLiteral("us"), sent.of(channel)}};
}

QJsonValue Api::pose_list(const Params& p) {
  p.allow_only({});
  return Motion::of(core_).poses();
}

QJsonValue Api::pose_save(const Params& p) {
  p.allow_only({"name", "channels"});
  const QString name = p.text("name", kMaxMotionNameChars);
  std::optional<QList<int>> channels;
  // Left unset when the parameter is absent, so save_pose can tell "no list given" from an empty
  // list.
  if (p.has("channels")) channels = p.integers("channels", 0, kChannelCount - 1, kChannelCount);
  return Motion::of(core_).save_pose(name, channels);
}

QJsonValue Api::pose_delete(const Params& p) {
  p.allow_only({"name"});
  const QString name = p.text("name", kMaxMotionNameChars);
  Motion::of(core_).delete_pose(name);
  return QJsonObject{{QStringLiteral("name"), name}};
}

QJsonValue Api::pose_apply(const Params& p) {
  p.allow_only({"name", "ms"});
  const QString name = p.text("name", kMaxMotionNameChars);
  const int ms = p.integer_or("ms", 0, 0, kMaxFrameMs);
  return Motion::of(core_).apply_pose(name, ms);
}

QJsonValue Api::sequence_list(const Params& p) {
  p.allow_only({});
  return Motion::of(core_).sequences();
}

QJsonValue Api::sequence_save(const Params& p) {
  p.allow_only({"name", "frames"});
  const QString name = p.text("name", kMaxMotionNameChars);
  // The limit here is on the number of frames; what is in them is left to save_sequence.
  return Motion::of(core_).save_sequence(name, p.array("frames", kMaxFrames));
}

QJsonValue Api::sequence_delete(const Params& p) {
  p.allow_only({"name"});
  const QString name = p.text("name", kMaxMotionNameChars);
  Motion::of(core_).delete_sequence(name);
  return QJsonObject{{QStringLiteral("name"), name}};
}

QJsonValue Api::sequence_play(const Params& p) {
  p.allow_only({"name", "loop"});
  const QString name = p.text("name", kMaxMotionNameChars);
  // has() comes first because boolean() is given no fallback; a call without "loop" plays the
  // sequence once through this false.
  const bool loop = p.has("loop") && p.boolean("loop");
  return Motion::of(core_).play(name, loop);
}

QJsonValue Api::sequence_stop(const Params& p) {
  p.allow_only({});
  Motion& motion = Motion::of(core_);
  // Fetched before stop(), which ends the playing this name belongs to; it is used in the answer
  // if something was in fact stopped.
  const QString name = motion.playing_name();
  const bool stopped = motion.stop();
  return QJsonObject{{QStringLiteral("stopped"), stopped},
                     {QStringLiteral("name"), stopped ? QJsonValue(name) : QJsonValue()}};
}

QJsonValue Api::sequence_export(const Params& p) {
  p.allow_only({"name", "script", "replace"});
  const QString name = p.text("name", kMaxMotionNameChars);
  // The text is made before "script" is looked at, so a sequence that cannot be exported fails
  // before a file is touched. Without "script" nothing is saved, and "replace" has no effect.
  const QString text = Motion::of(core_).export_script(name);
  QJsonObject out{{QStringLiteral("name"), name}, {QStringLiteral("text"), text}};
  if (p.has("script")) {
    const QString script = p.text("script", kMaxNameChars);
    const bool replace = p.has("replace") && p.boolean("replace");
    // A script of that name is another's work: replaced only when asked to.
    if (!replace && core_.scriptFiles().contains(script))
      throw RpcError{rpc::kControlRefused,
                     QStringLiteral("%1 is there already: give \"replace\": true to write over it")
                         .arg(script)};
    // Reached when the name is free or "replace" is true. The key "saved" is added after the save
    // has returned, so its presence tells the client that the script was stored.
    core_.saveScript(script, text);
    out.insert(QStringLiteral("saved"), script);
  }
  return out;
}

}  // namespace tessivo::api
