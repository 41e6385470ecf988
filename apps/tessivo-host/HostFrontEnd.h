// The window of tessivo-host lives in a module of its own that only the windowed host loads,
// so a headless host never loads Qt Gui or Widgets. This is what the module gives the host.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "tessivo/ControlCore.h"

namespace tessivo::host {

// What the window uses of the running host.
struct WindowServices {
  ControlCore& control;
  // Writes the settings to the configuration file; false and the error on failure.
  std::function<bool(std::string& error)> save;
  QString config_path;
  // One line on the MQTT bridge ("MQTT: online, tessivo/arm/"); empty or
  // unset: the host has none.
  std::function<QString()> mqtt_status = {};
};

class HostFrontEnd {
 public:
  virtual ~HostFrontEnd() = default;
  // The application a windowed host runs (a QApplication); it takes Qt's own options out
  // of [argc] and [argv].
  virtual std::unique_ptr<QCoreApplication> make_application(int& argc, char** argv) = 0;
  // Opens the host window on the running control.
  virtual void open_window(WindowServices services) = 0;
  // Adds a line to the window's log; before the window is open, the line waits for it.
  virtual void append_line(const QString& line) = 0;
  // Closes and discards the window.
  virtual void close_window() = 0;
};

// The module's one entry point, looked up by this name.
inline constexpr const char* kFrontEndEntry = "tessivo_host_window_front_end";
using FrontEndEntry = HostFrontEnd* (*)();

// Loads the window module from beside the program (a build tree) or from the installed
// library folder; nullptr and [error] when it cannot be loaded.
HostFrontEnd* load_window_front_end(std::string& error);

}  // namespace tessivo::host
