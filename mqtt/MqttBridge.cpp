#include "mqtt/MqttBridge.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <variant>

#include "api/FrontEndSession.h"
#include "api/JsonRpc.h"
#include "api/LogFold.h"
#include "mqtt/Commands.h"
#include "mqtt/Discovery.h"
#include "mqtt/MosquittoClient.h"
#include "mqtt/Topics.h"

#ifndef TESSIVO_VERSION
#define TESSIVO_VERSION "unknown"
#endif

namespace tessivo::mqtt {

namespace {

namespace rpc = api::rpc;
using api::log_text;
using api::RpcError;

// Changes to the channels' settings are gathered this long before they are published.
constexpr int kChannelsSettleMs = 100;
// Commands waiting at once; more are refused, so that a flood cannot fill the host's memory.
constexpr std::size_t kMaxQueuedCommands = 1000;
// A line logged again and again (a flood of commands refused alike) is logged once, then how
// often it came at most this often.

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

}  // namespace

struct MqttBridge::Impl {
  Impl(MqttBridge& owner, ControlCore& core, MqttOptions options)
      : owner(owner),
        core(core),
        options(std::move(options)),
        topics(this->options.robot),
        front_end(
            core, api::ApiOptions{}, [this](const api::Notice& notice) { tell(notice); },
            [this] { return stop_waiting(); }) {}

  MqttBridge& owner;
  ControlCore& core;
  MqttOptions options;
  Topics topics;
  api::FrontEndSession front_end;
  api::Api& api = front_end.api();
  api::CallQueue& calls = front_end.calls();
  std::unique_ptr<MosquittoClient> client;
  bool started = false;
  bool told_lost = false;

  QTimer poll_timer;
  QTimer channels_timer;

  // A stop command seen by the network thread while the control's thread may be inside a
  // script's wait; the wait's check takes it. It belongs to the run that was under way when it
  // arrived (runs are numbered from 1 as they start; 0: none), so a stop that comes too late
  // for one run never stops the next, and only a stop the API would take counts.
  QString stop_topic;
  QString stop_all_topic;
  std::atomic<quint64> stop_for_run{0};
  bool stop_seen = false;
  // A script runs, and the number of the run: set on the control's thread, read on the network
  // thread.
  std::atomic<bool> script_running{false};
  std::atomic<quint64> current_run{0};

  // What was last published, to publish only changes and to publish it again after a
  // reconnect.
  struct Reading {
    QJsonValue value;
    qint64 time = 0;  // when it was read, ms since 1970
  };
  std::map<int, Reading> readings;
  std::map<int, Reading> errors;    // the value is the error bits
  std::map<int, Reading> targets;   // the value is the target's payload
  std::map<int, Reading> switches;  // likewise

  // The log, with repeats of one line folded (a flood of refused commands).
  api::LogFold fold{[this](const QString& line) { emit owner.logLine(line); }};
  void log(const QString& line) { fold.line(line); }
  void publish(const QString& topic, const QByteArray& payload, int qos = 0, bool retain = false) {
    client->publish(topic, payload, qos, retain);
  }

  void start();
  void tell(const api::Notice& notice);
  void on_connected();
  void on_lost(const QString& why);
  void publish_state();
  void publish_info();
  void publish_channels();
  void publish_discovery(const QJsonArray& channels);

  // --- commands ----------------------------------------------------------------------------
  void on_message(const QString& topic, const QByteArray& payload, bool retained,
                  bool during_script);
  void answer(const Command& c, const QJsonValue& result);
  void refuse(const QString& reply_topic, const QString& method, const QJsonValue& id,
              const RpcError& e, const QString& topic);
  void execute(const Command& c);
  bool stop_waiting();
  // On the network thread: [payload] on [topic] is a stop the control would take.
  bool is_valid_stop(const char* topic, const QByteArray& payload, bool retained) const;

  // --- readings ----------------------------------------------------------------------------
  QList<int> read_list() const;
  QList<int> error_devices(const QList<int>& channels) const;
  void regrant(int reads);
  void poll();
  void publish_reading(int channel, const QJsonValue& value, qint64 read_at);
  void publish_errors(int device, int bits, qint64 read_at);
  void publish_sent(const QString& topic, const Reading& sent);
};

// --- start ---------------------------------------------------------------------------------

void MqttBridge::Impl::start() {
  if (started) throw MqttError("the MQTT bridge is started already");
  QString why;
  if (!valid_robot_name(options.robot, why)) throw MqttError("MQTT: " + why.toStdString());
  if (options.host.isEmpty()) throw MqttError("MQTT: no broker is named");
  if (options.read_interval_ms < 50 || options.read_interval_ms > 3600000)
    throw MqttError("MQTT: the read interval must be 50 to 3600000 ms");
  if (options.keepalive_s < 5 || options.keepalive_s > 65535)
    throw MqttError("MQTT: the keep-alive must be 5 to 65535 s");
  if (!options.tls() && (!options.certificate_file.isEmpty() || !options.key_file.isEmpty()))
    throw MqttError("MQTT: a certificate or key file needs the authority's file (MqttCaFile)");
  QByteArray password;
  if (!options.password_file.isEmpty()) password = read_password_file(options.password_file);

  client = std::make_unique<MosquittoClient>(
      options, std::move(password), QStringLiteral("tessivo-") + options.robot, topics.commands(),
      MosquittoClient::Will{topics.state(), QByteArrayLiteral("offline")});
  stop_topic = topics.base() + QStringLiteral("cmd/script.stop");
  stop_all_topic = topics.base() + QStringLiteral("cmd/robot.stopAll");
  // Each command is marked with whether a script ran as it arrived: one that came during a
  // script's wait is handed over only after the wait, perhaps after the script's end.
  client->on_arrival = [this](const char* topic, const QByteArray& payload, bool retained) {
    const bool during_script = script_running.load();
    if (during_script &&
        (QLatin1String(topic) == stop_topic || QLatin1String(topic) == stop_all_topic) &&
        is_valid_stop(topic, payload, retained))
      stop_for_run = current_run.load();
    return during_script;
  };
  QObject::connect(client.get(), &MosquittoClient::connected, &owner, [this] { on_connected(); });
  QObject::connect(client.get(), &MosquittoClient::connectionLost, &owner,
                   [this](const QString& why) { on_lost(why); });
  QObject::connect(
      client.get(), &MosquittoClient::messageArrived, &owner,
      [this](const QString& topic, const QByteArray& payload, bool retained, bool during_script) {
        on_message(topic, payload, retained, during_script);
      });
  client->start();
  started = true;
  script_running = core.scriptRunning();
  front_end.start();
  // Changes to the channels' settings are published, gathered.
  QObject::connect(
      &core, &ControlCore::propertyChanged, &owner,
      [this](const QString& key) {
        if (key.startsWith(QLatin1String("Channel")) && !channels_timer.isActive())
          channels_timer.start(kChannelsSettleMs);
      },
      Qt::DirectConnection);
}

// The control's one stream on the broker: readings, errors, targets and switch states on their
// retained topics (each when it changed), a script's start, steps and end on the script topic,
// every other event on the event topic as {"event": <Kind>, and its parameters}.
void MqttBridge::Impl::tell(const api::Notice& notice) {
  const QString& name = notice.name;
  const QJsonObject& p = notice.params;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const int channel = p.value(QStringLiteral("channel")).toInt(-1);
  if (name == QLatin1String("event.PositionRead") || name == QLatin1String("event.SensorRead")) {
    if (!read_list().contains(channel)) return;  // not one MqttReadings names
    const QJsonValue value =
        p.value(name == QLatin1String("event.PositionRead") ? QStringLiteral("us")
                                                            : QStringLiteral("value"));
    const auto it = readings.find(channel);
    if (it != readings.end() && it->second.value == value) return;
    readings[channel] = {value, now};
    return publish_reading(channel, value, now);
  }
  if (name == QLatin1String("event.DeviceErrors")) {
    const QJsonValue bits = p.value(QStringLiteral("bits"));
    if (bits.isNull()) return;  // no answer: nothing new is known
    const int device = p.value(QStringLiteral("device")).toInt();
    const auto it = errors.find(device);
    if (it != errors.end() && it->second.value == bits) return;
    errors[device] = {bits, now};
    return publish_errors(device, bits.toInt(), now);
  }
  if (name == QLatin1String("event.TargetSet") || name == QLatin1String("event.SwitchSet")) {
    const bool target = name == QLatin1String("event.TargetSet");
    QJsonObject payload = p;
    payload.insert(QStringLiteral("time"), now);
    Reading& sent = (target ? targets : switches)[channel];
    sent = {payload, now};
    return publish_sent(target ? topics.target(channel) : topics.switch_state(channel), sent);
  }
  if (name == QLatin1String("event.DeviceMoving")) return;
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  QJsonObject payload = p;
  // A sequence's notices keep their whole name beside the control's events.
  const bool sequence = name.left(dot) == QLatin1String("sequence");
  payload.insert(QStringLiteral("event"), sequence ? name : name.mid(dot + 1));
  const bool script = name.left(dot) == QLatin1String("script");
  if (name == QLatin1String("script.started")) {
    ++current_run;
    script_running = true;
  }
  if (name == QLatin1String("script.ended")) {
    script_running = false;
    stop_for_run = 0;
  }
  publish(script ? topics.script() : topics.event(), json(payload));
  // The serial state and the TCP clients are in the info topic.
  if (name.startsWith(QLatin1String("event.Port")) ||
      name.startsWith(QLatin1String("event.Client")))
    publish_info();
}

void MqttBridge::Impl::on_connected() {
  if (!client->isConnected()) return;  // lost again before this was served
  told_lost = false;
  log(QStringLiteral("MQTT connected to %1; topics under %2").arg(owner.broker(), topics.base()));
  publish_state();
  emit owner.online();
}

void MqttBridge::Impl::on_lost(const QString& why) {
  if (told_lost) return;  // once per outage; the network thread keeps trying
  told_lost = true;
  poll_timer.stop();
  log(QStringLiteral("MQTT broker %1 not reached (%2); trying again").arg(owner.broker(), why));
}

void MqttBridge::Impl::publish_state() {
  publish(topics.state(), QByteArrayLiteral("online"), 1, true);
  publish_channels();
  // A broker that restarted without keeping retained messages has them again.
  for (const auto& [channel, r] : readings) publish_reading(channel, r.value, r.time);
  for (const auto& [device, r] : errors) publish_errors(device, r.value.toInt(), r.time);
  for (const auto& [channel, sent] : targets) publish_sent(topics.target(channel), sent);
  for (const auto& [channel, sent] : switches) publish_sent(topics.switch_state(channel), sent);
  QTimer::singleShot(0, &owner, [this] { poll(); });
}

void MqttBridge::Impl::publish_info() {
  if (!client->isConnected()) return;
  publish(topics.info(), json(api.call(QStringLiteral("host.info"), {}).toObject()), 1, true);
}

void MqttBridge::Impl::publish_channels() {
  if (!client->isConnected()) return;
  publish_info();
  const QJsonObject list = api.call(QStringLiteral("channels.list"), {}).toObject();
  QJsonObject channels = list;
  channels.insert(QStringLiteral("channel_limit"), static_cast<int>(core.Channel_Limit()));
  publish(topics.channels(), json(channels), 1, true);
  if (!options.discovery_prefix.isEmpty())
    publish_discovery(list.value(QStringLiteral("channels")).toArray());
}

void MqttBridge::Impl::publish_discovery(const QJsonArray& channels) {
  for (const DiscoveryMessage& m :
       discovery_messages(options.discovery_prefix, topics, channels, core.Channel_Limit(),
                          QStringLiteral(TESSIVO_VERSION)))
    publish(m.topic, m.payload, 1, true);
}

// --- commands ------------------------------------------------------------------------------

void MqttBridge::Impl::refuse(const QString& reply_topic, const QString& method,
                              const QJsonValue& id, const RpcError& e, const QString& topic) {
  log(QStringLiteral("MQTT command on %1 refused: %2").arg(log_text(topic), log_text(e.message)));
  QJsonObject reply{{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), e.code},
                                                          {QStringLiteral("message"), e.message}}}};
  if (!method.isEmpty()) reply.insert(QStringLiteral("method"), method);
  if (!id.isUndefined()) reply.insert(QStringLiteral("id"), id);
  publish(reply_topic, json(reply), 1);
}

void MqttBridge::Impl::answer(const Command& c, const QJsonValue& result) {
  QJsonObject reply{{QStringLiteral("method"), c.method}, {QStringLiteral("result"), result}};
  if (!c.id.isUndefined()) reply.insert(QStringLiteral("id"), c.id);
  publish(topics.reply(c.method), json(reply), 1);
}

void MqttBridge::Impl::on_message(const QString& topic, const QByteArray& payload, bool retained,
                                  bool during_script) {
  std::variant<Command, Refusal> read =
      read_command(topics, topic, payload, retained, api.options().max_message_chars,
                   [this](const QString& method) { return api.has(method); });
  if (const Refusal* r = std::get_if<Refusal>(&read)) {
    // The subscription covers only this robot's commands; anything else is never acted on.
    if (r->reply_topic.isEmpty()) {
      log(QStringLiteral("MQTT message on %1 ignored: it is not under %2")
              .arg(log_text(topic), topics.base()));
      return;
    }
    return refuse(r->reply_topic, r->method, r->id, r->error, topic);
  }
  Command c = std::get<Command>(std::move(read));
  const QString& method = c.method;
  const QString reply_topic = topics.reply(method);
  if (api::is_stop_method(method)) {
    // At once, also while a script runs: the stop is what it is waited on for.
    QJsonValue result;
    try {
      result = front_end.call(QStringLiteral("mqtt"), method, c.params);
    } catch (const RpcError& e) {
      return refuse(reply_topic, method, c.id, e, topic);
    }
    // A stop seen during a script's wait stopped the script then.
    QJsonObject o = result.toObject();
    const QString key = method == QLatin1String("script.stop") ? QStringLiteral("stopping")
                                                               : QStringLiteral("scriptStopped");
    o.insert(key, o.value(key).toBool() || stop_seen);
    stop_seen = false;
    return answer(c, o);
  }
  if (calls.size() >= kMaxQueuedCommands)
    return refuse(
        reply_topic, method, c.id,
        {rpc::kControlRefused, QStringLiteral("%1 commands wait already").arg(kMaxQueuedCommands)},
        topic);
  // Every other command waits its turn; while a script runs only when asked to. One that arrived
  // while a script ran is refused even when the script has ended since (it came during a wait).
  const bool wait = c.wait;
  if (during_script && !wait)
    return refuse(reply_topic, method, c.id, api::script_running_error(), topic);
  calls.push({[this, c] { execute(c); },
              [this, c, topic](const RpcError& e) {
                refuse(topics.reply(c.method), c.method, c.id, e, topic);
              },
              wait, front_end.api().reads_channel(c.method, c.params)});
}

void MqttBridge::Impl::execute(const Command& c) {
  std::optional<RpcError> error;
  QJsonValue result;
  try {
    result = front_end.call(QStringLiteral("mqtt"), c.method, c.params);
  } catch (const RpcError& e) {
    error = e;
  } catch (const std::exception& e) {
    error = RpcError{rpc::kInternalError, refusalReason(e)};
  }
  if (error)
    refuse(topics.reply(c.method), c.method, c.id, *error,
           topics.base() + QStringLiteral("cmd/") + c.method);
  else
    answer(c, result);
}

bool MqttBridge::Impl::stop_waiting() {
  const quint64 run = stop_for_run.exchange(0);
  if (run == 0 || run != current_run.load()) return false;
  stop_seen = true;
  return true;
}

bool MqttBridge::Impl::is_valid_stop(const char* topic, const QByteArray& payload,
                                     bool retained) const {
  // The same reading as the control's thread gives the message (a pure function of it), and
  // the stop's own rule: no parameters.
  const std::variant<Command, Refusal> read = read_command(
      topics, QString::fromUtf8(topic), payload, retained, api.options().max_message_chars,
      [](const QString& method) { return api::is_stop_method(method); });
  const Command* c = std::get_if<Command>(&read);
  return c != nullptr && api::is_stop_method(c->method) && c->params.isEmpty();
}

// --- readings ------------------------------------------------------------------------------

QList<int> MqttBridge::Impl::read_list() const {
  QList<int> asked = options.readings;
  if (options.read_all) {
    asked.clear();
    const int limit = std::clamp<int>(core.Channel_Limit(), 0, kChannelCount);
    for (int n = 0; n < limit; ++n) asked << n;
  }
  QList<int> out;
  for (int channel : asked) {
    const int type = api.channel_type(channel);
    if (type == kChannelServo || type == kChannelSensor) out << channel;
  }
  return out;
}

QList<int> MqttBridge::Impl::error_devices(const QList<int>& channels) const {
  QList<int> devices;
  if (!options.errors) return devices;
  for (int channel : channels) {
    const int device = api.channel_device(channel);
    if (!devices.contains(device)) devices << device;
  }
  return devices;
}

void MqttBridge::Impl::regrant(int reads) {
  const int interval = std::max(options.read_interval_ms, api.min_poll_interval_ms(reads));
  if (reads == 0) {
    poll_timer.stop();
    return;
  }
  if (!poll_timer.isActive() || poll_timer.interval() != interval) poll_timer.start(interval);
}

void MqttBridge::Impl::poll() {
  if (!client->isConnected()) return;
  const QList<int> channels = read_list();
  const QList<int> devices = error_devices(channels);
  regrant(static_cast<int>(channels.size() + devices.size()));
  if (!front_end.may_read()) return;
  // What is read is published as the control tells it (see tell), whoever read it.
  const ControlCore::FrontEndCall scope(core, QStringLiteral("mqtt"));
  api.read_channels(channels);
  for (int device : devices) {
    try {
      core.maestroErrors(device);
    } catch (const std::exception&) {
      // Not read (the port closed meanwhile): nothing new is known.
    }
  }
}

void MqttBridge::Impl::publish_reading(int channel, const QJsonValue& value, qint64 read_at) {
  const bool servo = api.channel_type(channel) == kChannelServo;
  publish(servo ? topics.position(channel) : topics.value(channel),
          json({{"channel", channel}, {servo ? "us" : "value", value}, {"time", read_at}}), 0,
          true);
}

void MqttBridge::Impl::publish_sent(const QString& topic, const Reading& sent) {
  publish(topic, json(sent.value.toObject()), 0, true);
}

void MqttBridge::Impl::publish_errors(int device, int bits, qint64 read_at) {
  publish(topics.errors(device),
          json({{"device", device},
                {"bits", bits},
                {"names", QJsonArray::fromStringList(ControlCore::maestroErrorNames(bits))},
                {"time", read_at}}),
          1, true);
}

// --- MqttBridge ----------------------------------------------------------------------------

MqttBridge::MqttBridge(ControlCore& core, MqttOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, core, std::move(options))) {
  connect(&d->poll_timer, &QTimer::timeout, this, [this] { d->poll(); });
  d->channels_timer.setSingleShot(true);
  connect(&d->channels_timer, &QTimer::timeout, this, [this] { d->publish_channels(); });
}

MqttBridge::~MqttBridge() { stop(); }

void MqttBridge::start() { d->start(); }

void MqttBridge::stop() {
  if (!d->started) return;
  d->started = false;
  d->front_end.stop();
  QObject::disconnect(&d->core, nullptr, this, nullptr);
  d->poll_timer.stop();
  d->fold.flush();
  d->client->finish(d->topics.state(), QByteArrayLiteral("offline"));
}

const Topics& MqttBridge::topics() const { return d->topics; }

QString MqttBridge::broker() const {
  const QString host = d->options.host.contains(QLatin1Char(':'))
                           ? QLatin1Char('[') + d->options.host + QLatin1Char(']')
                           : d->options.host;
  return QStringLiteral("%1:%2").arg(host).arg(d->options.effective_port());
}

bool MqttBridge::isConnected() const { return d->client && d->client->isConnected(); }

}  // namespace tessivo::mqtt
