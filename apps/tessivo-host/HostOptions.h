// The command line of tessivo-host.
#pragma once

#include <QStringList>
#include <optional>
#include <string>

namespace tessivo::host {

struct HostOptions {
  std::string config = "robot.ini";
  bool headless = false;
  bool simulate = false;
  bool save = false;
  bool set_password = false;
  bool new_key = false;  // with set_password: make a new password key first
  std::string serial_device;  // a path, or "auto"; empty: [Host] Device, or Com_Port
  bool log_wire = false;      // headless lines also for the control's own event texts
  std::string timing;  // "compatible" or "fast"; empty: [Host] Timing, or compatible
  std::string web;     // "[ADDRESS:]PORT" of the web panel; empty: [Host] Web, or none
  std::string mqtt;    // "HOST[:PORT]" of an MQTT broker; empty: [Host] Mqtt, or none
};

// The options, or nothing after printing a usage error (or the help) to [error_text].
std::optional<HostOptions> parse_host_options(const QStringList& arguments, std::string& message,
                                              bool& help);

}  // namespace tessivo::host
