/*
 * Sorts one arriving message into a Command to run or a Refusal to send back, by a chain of checks
 * that ends at the first failure. The topic comes first, because it yields the method and the
 * reply topic that later refusals carry; the retain flag, the size, the JSON and the method name
 * follow. Nothing is kept between calls.
 */
#include "mqtt/Commands.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace tessivo::mqtt {

namespace rpc = api::rpc;

std::variant<Command, Refusal> read_command(const Topics& topics, const QString& topic,
                                            const QByteArray& payload, bool retained,
                                            int max_payload,
                                            const std::function<bool(const QString&)>& known) {
  if (!topics.is_own(topic))
    return Refusal{QString(),
                   QString(),
                   QJsonValue::Undefined,
                   {rpc::kInvalidRequest, QStringLiteral("not under ") + topics.base()}};
  const QString method = topics.command_method(topic);
  if (method.isEmpty())
    return Refusal{topics.reply_to_unnamed(),
                   QString(),
                   QJsonValue::Undefined,
                   {rpc::kMethodNotFound,
                    QStringLiteral("a command's topic is %1cmd/<method>").arg(topics.base())}};
  const QString reply_topic = topics.reply(method);
  // For refusals made before the payload is parsed: the caller's id is not known yet, so it stays
  // undefined.
  auto refused = [&](int code, const QString& message) {
    return Refusal{reply_topic, method, QJsonValue::Undefined, {code, message}};
  };
  if (retained)
    return refused(rpc::kInvalidRequest,
                   QStringLiteral("a retained command is not acted on: publish it without retain"));
  // Checked before parsing, so an oversized payload costs no JSON work.
  if (payload.size() > max_payload)
    return refused(rpc::kMessageTooLarge, QStringLiteral("payload of %1 bytes; the limit is %2")
                                              .arg(payload.size())
                                              .arg(max_payload));
  QJsonObject params;
  // An empty or blank payload leaves params empty, so a method can be called without writing {}.
  if (!payload.trimmed().isEmpty()) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError)
      return refused(rpc::kParseError,
                     QStringLiteral("the payload is not JSON: ") + error.errorString());
    if (!doc.isObject())
      return refused(
          rpc::kInvalidRequest,
          QStringLiteral("the payload must be a JSON object of the method's parameters"));
    params = doc.object();
  }
  // Taken out, so that the method sees only its own parameters; undefined when absent. Refusals
  // from here on carry it, which is why the method name is checked only now.
  const QJsonValue id = params.take(QStringLiteral("id"));
  if (!known(method))
    return Refusal{reply_topic,
                   method,
                   id,
                   {rpc::kMethodNotFound, QStringLiteral("no method \"%1\"").arg(method)}};
  bool wait = false;
  // A "wait" that is refused throws; the error becomes the refusal instead of leaving this
  // function.
  try {
    wait = api::take_wait(params);
  } catch (const api::RpcError& e) {
    return Refusal{reply_topic, method, id, e};
  }
  return Command{method, id, params, wait};
}

}  // namespace tessivo::mqtt
