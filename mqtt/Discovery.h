// Home Assistant's MQTT discovery: one retained configuration message per servo, switch and
// sensor, so that each shows up there as a number, a switch or a sensor of one device named
// after the robot, available while the robot's state is "online".
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>

#include "mqtt/Topics.h"

namespace tessivo::mqtt {

struct DiscoveryMessage {
  QString topic;
  QByteArray payload;  // empty: takes away a configuration an earlier run left
};

// The messages for the channels [channels] (the JSON API's channels.list entries) below
// [channel_limit], under [prefix]; for every other channel and kind an empty message, so that a
// channel whose type changed since the last run leaves nothing behind.
QList<DiscoveryMessage> discovery_messages(const QString& prefix, const Topics& topics,
                                           const QJsonArray& channels, int channel_limit,
                                           const QString& version);

}  // namespace tessivo::mqtt
