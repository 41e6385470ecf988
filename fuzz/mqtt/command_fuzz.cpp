// Reading a message from the broker into a command: the first line of the input is the topic,
// the first byte after it says whether the message was retained, the rest is the payload. A
// command that is read names a method of the robot's own topics and carries no "id" among its
// parameters; every refusal has a code and a message, and an answer topic under the robot's
// own subtree or none.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "mqtt/Commands.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tessivo::mqtt::Topics topics(QStringLiteral("arm"));
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype line_end = input.indexOf('\n');
  const QString topic = QString::fromUtf8(line_end < 0 ? input : input.left(line_end));
  const QByteArray rest = line_end < 0 ? QByteArray() : input.mid(line_end + 1);
  const bool retained = !rest.isEmpty() && (rest[0] & 1) != 0;
  const QByteArray payload = rest.mid(1);
  const auto known = [](const QString& method) {
    return method == QLatin1String("channel.move") || method == QLatin1String("script.stop");
  };
  const auto read = tessivo::mqtt::read_command(topics, topic, payload, retained, 2048, known);
  if (const auto* c = std::get_if<tessivo::mqtt::Command>(&read)) {
    check(known(c->method));
    check(topic == topics.base() + QStringLiteral("cmd/") + c->method);
    check(!retained && payload.size() <= 2048);
    check(!c->params.contains(QStringLiteral("id")));
  } else {
    const auto& r = std::get<tessivo::mqtt::Refusal>(read);
    check(r.error.code < 0 && !r.error.message.isEmpty());
    check(r.reply_topic.isEmpty() || r.reply_topic.startsWith(topics.base()));
    check(!r.reply_topic.isEmpty() || !topics.is_own(topic));
  }
  return 0;
}
