/*
 * Builds the topic strings of one robot and takes the method name back out of an incoming command
 * topic. The constructor joins root and robot name into one prefix that ends in a slash, and the
 * builders append to it, so outgoing topics and the command check share the same base.
 */
#include "mqtt/Topics.h"

#include <QRegularExpression>

namespace tessivo::mqtt {

namespace {
constexpr int kMaxMethodChars = 60;
}

Topics::Topics(const QString& robot)
    : robot_(robot),
      base_(QLatin1String(kTopicRoot) + QLatin1Char('/') + robot + QLatin1Char('/')) {}

QString Topics::position(int channel) const {
  return base_ + QStringLiteral("channel/%1/position").arg(channel);
}

QString Topics::value(int channel) const {
  return base_ + QStringLiteral("channel/%1/value").arg(channel);
}

QString Topics::target(int channel) const {
  return base_ + QStringLiteral("channel/%1/target").arg(channel);
}

QString Topics::switch_state(int channel) const {
  return base_ + QStringLiteral("channel/%1/switch").arg(channel);
}

QString Topics::errors(int device) const {
  return base_ + QStringLiteral("device/%1/errors").arg(device);
}

QString Topics::command_method(const QString& topic) const {
  // For robot "r1", "tessivo/r1/cmd/host.info" gives "host.info".
  const QString prefix = base_ + QStringLiteral("cmd/");
  if (!topic.startsWith(prefix)) return {};
  const QString method = topic.mid(prefix.size());
  // Anchored so that the whole remainder must match: an empty one, or one with a further '/' such
  // as "a/b", names no method.
  static const QRegularExpression kMethod(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9.]*")));
  if (method.size() > kMaxMethodChars || !kMethod.match(method).hasMatch()) return {};
  return method;
}

}  // namespace tessivo::mqtt
