// A message on a robot's command topics read into the call it asks for, or into the refusal
// its sender gets: which method, its parameters, the caller's id, and where the answer goes.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <variant>

#include "api/JsonRpc.h"
#include "mqtt/Topics.h"

namespace tessivo::mqtt {

struct Command {
  QString method;
  QJsonValue id;  // undefined when the sender gave none
  QJsonObject params;
  bool wait = false;  // "wait": true: the command waits for a running script's end
};

struct Refusal {
  QString reply_topic;  // empty: the message is not this robot's, and is not answered
  QString method;       // empty when the topic names none
  QJsonValue id;
  api::RpcError error;
};

// Reads the message [payload] on [topic] for the robot of [topics]: a command topic naming one
// of the methods [known] takes, not retained (a retained command would be acted on again at
// every reconnect), a payload of at most [max_payload] bytes that is empty or a JSON object of
// the parameters, with an optional "id" and "wait" (true or false) taken out.
std::variant<Command, Refusal> read_command(const Topics& topics, const QString& topic,
                                            const QByteArray& payload, bool retained,
                                            int max_payload,
                                            const std::function<bool(const QString&)>& known);

}  // namespace tessivo::mqtt
