// The MQTT bridge: the robot on a broker. It publishes the robot's state, channels, readings,
// errors, script steps and events under tessivo/<robot>/, and takes the JSON API's methods as
// commands on tessivo/<robot>/cmd/<method>, answering each on tessivo/<robot>/reply/<method>
// (see docs/mqtt.md). Who may send commands is the broker's to say (its users and access
// lists). Commands run one at a time on the control's thread, in the order they arrived, and
// wait while a script runs, except a stop, which is taken at once.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "mqtt/MqttOptions.h"
#include "tessivo/ControlCore.h"

namespace tessivo::mqtt {

class Topics;

class MqttBridge : public QObject {
  Q_OBJECT

 public:
  // [core] must outlive the bridge. Nothing connects before start().
  MqttBridge(ControlCore& core, MqttOptions options, QObject* parent = nullptr);
  ~MqttBridge() override;
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // Checks the options, reads the password file and starts connecting; a broker that is away
  // is tried again until it answers. Throws MqttError.
  void start();
  // Says "offline" on the state topic and disconnects. The destructor does it too.
  void stop();

  const Topics& topics() const;
  // "host:port", as the bridge reaches the broker.
  QString broker() const;
  bool isConnected() const;

 signals:
  // One line per connection, loss and refused command, for the host's log; never a password.
  void logLine(const QString& line);
  // The broker took the connection and the retained state is published (again).
  void online();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace tessivo::mqtt
