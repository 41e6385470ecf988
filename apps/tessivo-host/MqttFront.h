// The MQTT bridge as the host sees it. It lives in a module of its own, tessivo-host-mqtt.so,
// loaded only by a host that bridges to a broker, so that one without never maps libmosquitto
// and OpenSSL.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "mqtt/MqttOptions.h"
#include "tessivo/ControlCore.h"

namespace tessivo::host {

class MqttFront {
 public:
  virtual ~MqttFront() = default;  // says "offline" and disconnects
  // Starts connecting; false and [error] for options the bridge cannot work with.
  virtual bool start(std::string& error) = 0;
  // "host:port" of the broker, "tessivo/<robot>/", and whether the broker has the connection.
  virtual QString broker() const = 0;
  virtual QString base_topic() const = 0;
  virtual bool connected() const = 0;
};

// The module's one entry point, looked up by this name; [log] gets the bridge's log lines.
inline constexpr const char* kMqttEntry = "tessivo_host_mqtt_bridge";
using MqttEntry = MqttFront* (*)(ControlCore& core, const mqtt::MqttOptions& options,
                                 std::function<void(const QString&)> log);

// Loads the module and makes the bridge (not started); nullptr and [error] when the module
// cannot be loaded.
std::unique_ptr<MqttFront> load_mqtt_front(ControlCore& core, const mqtt::MqttOptions& options,
                                           std::function<void(const QString&)> log,
                                           std::string& error);

}  // namespace tessivo::host
