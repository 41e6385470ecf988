// The topics of one robot: everything it publishes and every command it takes lies under
// tessivo/<robot>/ (see docs/mqtt.md).
#pragma once

#include <QString>

namespace tessivo::mqtt {

inline constexpr const char* kTopicRoot = "tessivo";

class Topics {
 public:
  // [robot] must be a valid robot name (valid_robot_name).
  explicit Topics(const QString& robot);

  const QString& robot() const { return robot_; }
  // "tessivo/<robot>/"
  const QString& base() const { return base_; }

  // Retained: "online" or "offline" (the last will).
  QString state() const { return base_ + QStringLiteral("state"); }
  // Retained: the host and its channels, as the JSON API's host.info and channels.list give them.
  QString info() const { return base_ + QStringLiteral("info"); }
  QString channels() const { return base_ + QStringLiteral("channels"); }
  // Retained: a servo's position, a sensor's value, a device's errors, the last target sent to
  // a servo and the state sent to a switch output.
  QString position(int channel) const;
  QString value(int channel) const;
  QString errors(int device) const;
  QString target(int channel) const;
  QString switch_state(int channel) const;
  // A script's start, steps and end; the control's events.
  QString script() const { return base_ + QStringLiteral("script"); }
  QString event() const { return base_ + QStringLiteral("event"); }
  // What the bridge subscribes to, and where method [method]'s answers go.
  QString commands() const { return base_ + QStringLiteral("cmd/#"); }
  QString reply(const QString& method) const { return base_ + QStringLiteral("reply/") + method; }
  // Answers to commands whose topic names no method.
  QString reply_to_unnamed() const { return base_ + QStringLiteral("reply/error"); }

  // Whether [topic] lies in this robot's subtree.
  bool is_own(const QString& topic) const { return topic.startsWith(base_); }
  // The method [topic] names: "tessivo/<robot>/cmd/<method>" with a method of letters, digits
  // and dots; empty otherwise.
  QString command_method(const QString& topic) const;

 private:
  QString robot_;
  QString base_;
};

}  // namespace tessivo::mqtt
