// The MQTT bridge module of tessivo-host: libmosquitto, and the bridge over it, loaded only by
// a host that bridges to a broker.
#include <exception>

#include "MqttFront.h"
#include "mqtt/MqttBridge.h"
#include "mqtt/Topics.h"

namespace tessivo::host {
namespace {

// Fits the bridge to the MqttFront interface, so that the host works through virtual calls and
// needs no link to the bridge's libraries.
class BridgeFront : public MqttFront {
 public:
  BridgeFront(ControlCore& core, const mqtt::MqttOptions& options,
              std::function<void(const QString&)> log)
      : bridge_(core, options) {
    // The bridge is both sender and context, so the connection ends with it. The log function is
    // moved into the lambda and may be empty, hence the test before the call.
    QObject::connect(&bridge_, &mqtt::MqttBridge::logLine, &bridge_,
                     [log = std::move(log)](const QString& line) {
                       if (log) log(line);
                     });
  }

  // Turns a standard exception from the bridge's start into false and its text, so the caller
  // needs no try block.
  bool start(std::string& error) override {
    try {
      bridge_.start();
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
  QString broker() const override { return bridge_.broker(); }
  QString base_topic() const override { return bridge_.topics().base(); }
  bool connected() const override { return bridge_.isConnected(); }

 private:
  mqtt::MqttBridge bridge_;
};

}  // namespace
}  // namespace tessivo::host

// C linkage keeps the name unmangled and default visibility exports it, so that dlsym can find it.
// The parameters must match MqttEntry, through which the host calls it. The caller owns the
// returned object.
extern "C" __attribute__((visibility("default"))) tessivo::host::MqttFront*
tessivo_host_mqtt_bridge(tessivo::ControlCore& core, const tessivo::mqtt::MqttOptions& options,
                         std::function<void(const QString&)> log) {
  return new tessivo::host::BridgeFront(core, options, std::move(log));
}
