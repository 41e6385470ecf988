/*
 * Builds the full set of discovery messages for a robot in one pass: for each channel number and
 * each component kind, either a configuration or an empty payload. The channel list is first
 * sorted into a table by number, then each channel's type picks the one kind that gets a
 * configuration. Those configurations point Home Assistant at the robot's own state and command
 * topics. Nothing is sent or remembered here; the caller gets the list.
 */
#include "mqtt/Discovery.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "tessivo/ControlCore.h"

namespace tessivo::mqtt {

namespace {

// Each kind a channel can be announced as. A name assigned to used below must be in this list, or
// its configuration would never be put out.
const char* const kComponents[] = {"number", "switch", "sensor"};

// Robot "arm" and channel 3 give "tessivo_arm_ch3". The id does not depend on the channel's name,
// so renaming a channel keeps its entity.
QString object_id(const Topics& topics, int channel) {
  return QStringLiteral("tessivo_%1_ch%2").arg(topics.robot()).arg(channel);
}

// <prefix>/<component>/<node>/<object>/config, the node being the robot: a broker's access
// list can let each robot write its own configurations only.
QString config_topic(const QString& prefix, const char* component, const Topics& topics,
                     int channel) {
  // Prefix "homeassistant", component "number", robot "arm" and channel 3 give
  // "homeassistant/number/tessivo_arm/ch3/config".
  return QStringLiteral("%1/%2/tessivo_%3/ch%4/config")
      .arg(prefix, QLatin1String(component), topics.robot())
      .arg(channel);
}

// The part of a configuration that the three kinds share. The device identifiers hold only the
// robot, the same for each channel, and this is what groups the entities under one device.
QJsonObject common(const Topics& topics, const QJsonObject& entry, const QString& version) {
  const int channel = entry.value(QStringLiteral("channel")).toInt();
  QString name = entry.value(QStringLiteral("name")).toString().trimmed();
  // A name that is missing or only blanks becomes, for example, "Channel 3".
  if (name.isEmpty()) name = QStringLiteral("Channel %1").arg(channel);
  const QString id = object_id(topics, channel);
  return {{QStringLiteral("name"), name},
          {QStringLiteral("unique_id"), id},
          {QStringLiteral("object_id"), id},
          {QStringLiteral("availability_topic"), topics.state()},
          {QStringLiteral("payload_available"), QStringLiteral("online")},
          {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
          {QStringLiteral("device"),
           QJsonObject{{QStringLiteral("identifiers"),
                        QJsonArray{QStringLiteral("tessivo_") + topics.robot()}},
                       {QStringLiteral("name"), topics.robot()},
                       {QStringLiteral("manufacturer"), QStringLiteral("Tessivo")},
                       {QStringLiteral("model"), QStringLiteral("tessivo-host")},
                       {QStringLiteral("sw_version"), version}}}};
}

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

}  // namespace

QList<DiscoveryMessage> discovery_messages(const QString& prefix, const Topics& topics,
                                           const QJsonArray& channels, int channel_limit,
                                           const QString& version) {
  // Indexed by channel number. Unlisted channels keep an empty object, and when a number is listed
  // twice the later entry wins.
  QJsonObject entries[kChannelCount];
  for (const QJsonValue& v : channels) {
    // A missing or non-numeric channel reads as -1 and is dropped by the range check, as is a
    // number past the table.
    const int n = v.toObject().value(QStringLiteral("channel")).toInt(-1);
    if (n >= 0 && n < kChannelCount) entries[n] = v.toObject();
  }
  QList<DiscoveryMessage> out;
  for (int n = 0; n < kChannelCount; ++n) {
    const QJsonObject& entry = entries[n];
    // A channel at or above the limit, without an entry or without a numeric type gets -1, so it
    // is handled as having no kind.
    const int type =
        n < channel_limit && !entry.isEmpty() ? entry.value(QStringLiteral("type")).toInt(-1) : -1;
    const QString cmd = topics.base() + QStringLiteral("cmd/");
    QJsonObject config;
    // Stays null for a channel with no kind to announce; all its messages are then empty.
    const char* used = nullptr;
    if (type == kChannelServo) {
      used = "number";
      const QJsonArray range = entry.value(QStringLiteral("range")).toArray();
      config = common(topics, entry, version);
      config.insert(QStringLiteral("state_topic"), topics.position(n));
      config.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.us }}"));
      config.insert(QStringLiteral("command_topic"), cmd + QStringLiteral("channel.move"));
      // Home Assistant fills in the value, and the int filter drops a fraction: 1500.0 on channel
      // 3 is sent as {"channel": 3, "us": 1500}.
      config.insert(QStringLiteral("command_template"),
                    QStringLiteral("{\"channel\": %1, \"us\": {{ value | int }}}").arg(n));
      // A missing or short range makes at() give an undefined value, so toInt falls back to the
      // general pulse limits.
      config.insert(QStringLiteral("min"), range.at(0).toInt(kPulseMinUs));
      config.insert(QStringLiteral("max"), range.at(1).toInt(kPulseMaxUs));
      config.insert(QStringLiteral("step"), 1);
      config.insert(QStringLiteral("mode"), QStringLiteral("slider"));
      config.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("µs"));
    } else if (type == kChannelSwitch) {
      used = "switch";
      config = common(topics, entry, version);
      config.insert(QStringLiteral("command_topic"), cmd + QStringLiteral("switch.set"));
      // The payloads are complete parameter objects, since read_command accepts only a JSON
      // object.
      config.insert(QStringLiteral("payload_on"),
                    QStringLiteral("{\"channel\": %1, \"on\": true}").arg(n));
      config.insert(QStringLiteral("payload_off"),
                    QStringLiteral("{\"channel\": %1, \"on\": false}").arg(n));
      // A switch output has no reading: Home Assistant keeps the state it last sent.
      config.insert(QStringLiteral("optimistic"), true);
    } else if (type == kChannelSensor) {
      used = "sensor";
      config = common(topics, entry, version);
      config.insert(QStringLiteral("state_topic"), topics.value(n));
      config.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.value }}"));
      config.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
    }
    // The loop covers the kinds not used as well: a channel that went from servo to switch gets a
    // configuration under switch and empty payloads under number and sensor, which clears the old
    // entity.
    for (const char* component : kComponents) {
      const bool mine = used != nullptr && qstrcmp(component, used) == 0;
      out.append({config_topic(prefix, component, topics, n), mine ? json(config) : QByteArray()});
    }
  }
  return out;
}

}  // namespace tessivo::mqtt
