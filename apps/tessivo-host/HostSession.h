// One run of the host: the control core, its configuration file, the optional built-in emulator,
// and the steps a host form takes at load and at close.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "EventStory.h"
#include "HostOptions.h"
#include "HostText.h"
#include "tessivo/ControlCore.h"

namespace tessivo::sim {
class MaestroSim;
}

namespace tessivo::web {
class WebServer;
}

namespace tessivo::host {

class MqttFront;

// Exit codes; part of the program's interface (listed in its help).
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 2,
  kExitConfig = 3,
  kExitServer = 4,
  kExitSerial = 5,
  kExitDisplay = 6,
  kExitWeb = 7,
  kExitMqtt = 8,
};

class HostSession {
 public:
  explicit HostSession(HostOptions options);
  ~HostSession();

  // Called with the host's own lines ("Listening on port N", "Web panel on ...").
  std::function<void(const QString& line)> on_line;
  // Called with a line for each of the control's events in the event log's words, with its
  // time and source (see log_line), and with --log-wire also with the control's own event
  // texts ("MsgArrived rr1-3--1500--0-ss1"); a window tells those events itself.
  std::function<void(const QString& line)> on_event_line;
  // Called with messages for the user (warnings, hints); never holds the password.
  std::function<void(const QString& text)> on_notice;
  // Asked between the steps of the start up to the server's: true (a stop signal came) ends
  // the start there, with kExitOk and nothing more started; stop() then closes what was.
  std::function<bool()> stop_asked;

  // Reads the configuration, assigns the restored channels and activator, starts the
  // emulator when asked, opens the serial port and starts the server. On failure returns a
  // non-zero exit code and sets [error].
  int start(std::string& error);
  // Disconnects the clients, closes the port, stops the emulator, and saves the settings
  // when --save was given and the start had run to its end.
  void stop();
  // Writes the settings to the configuration file; false and [error] on failure.
  bool save(std::string& error);

  ControlCore& control() { return *control_; }
  // Asks a running script to stop, once the control is there.
  void stop_script() {
    if (control_) control_->stopScript();
  }
  // One line on the MQTT bridge for a status bar; empty without one.
  QString mqtt_status() const;
  const HostOptions& options() const { return options_; }

 private:
  int load_configuration(std::string& error);
  // Timing, login rules and channel options from [Host] and [Channel1]..[Channel24]; throws
  // ControlError naming a setting that is not valid.
  void apply_host_settings(const QSettings& settings);
  // Starts the web panel when --web or [Host] Web names an address.
  int start_web(const QSettings& settings, std::string& error);
  // Starts the MQTT bridge when --mqtt or [Host] Mqtt names a broker.
  int start_mqtt(const QSettings& settings, std::string& error);
  // The device --serial-device or [Host] Device names, "auto" resolved to the one Maestro's
  // command port; kExitSerial and [error] when auto finds none or several.
  int choose_serial_device(const QSettings& settings, std::string& error);
  // After Open_Com_Port: says when the port did not open, with the Maestro ports there are, or
  // when what opened is a Maestro's TTL port rather than its command port.
  void tell_about_serial_port();
  void assign_restored_values();
  void connect_events();
  void line(const QString& text);
  void event_line(const QString& source, const QString& words);
  // The lines of --log-wire: MsgArrived, Disconnevent, RecMsgProcessed, Com_Connected.
  void connect_wire_lines();

  HostOptions options_;
  std::unique_ptr<ControlCore> control_;
  std::unique_ptr<QSettings>
      settings_;  // the configuration's [Host] and channel sections, while starting
  std::unique_ptr<sim::MaestroSim> sim_;
  std::unique_ptr<web::WebServer> web_;  // after the control: destroyed before it
  std::unique_ptr<MqttFront> mqtt_;      // after the control: destroyed before it
  std::unique_ptr<EventStory> story_;    // after the control: destroyed before it
  int64_t entries_ = 0;
  bool started_ = false;
};

// Reads a password from the terminal without echo, or from standard input when it is not a
// terminal; stores it protected in the configuration file. Returns an exit code. [reading] is
// told true before the password is read and false once it is: nothing is held meanwhile.
int set_password(const HostOptions& options, std::string& error,
                 const std::function<void(bool reading)>& reading = {});

}  // namespace tessivo::host
