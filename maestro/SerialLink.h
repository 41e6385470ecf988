// The serial link to the Maestro controllers: open and close the port, send a message,
// read whatever has arrived, keep the port's status text, and take the port for lost when its
// line fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "maestro/SerialPort.h"

namespace tessivo {

inline constexpr const char* kDefaultDeviceTemplate = "/dev/ttyACM{N}";

class SerialLink {
 public:
  // [port] is the platform port (a QSerialPort in the product, a fake in tests).
  SerialLink(ControlState& state, ControlProperties& properties, std::unique_ptr<SerialPort> port);

  void Open_Com_Port() { init_com_port1(); }
  void Close_Com_Port() { deinit_com_port(); }
  void init_com_port1();
  void deinit_com_port();
  // Opens the device the last open named (for the same port number) once more, after a loss.
  // Only an open that succeeds changes the status text.
  bool reopen();
  // Sends on the open port; a failing send loses the port (see on_lost).
  void MscommOutput(const std::string& outstr);
  // Everything received and not yet read; a failing read loses the port (see on_lost).
  std::string MSComm1Input(int16_t typ1);
  // Waits up to [timeout_ms] for input on the open port; false at once when it is closed.
  bool wait_for_input(int timeout_ms);
  // Bits a byte takes on the line at Com_Baud (start, 8 data, stop): 10 / baud seconds.
  double byte_time_ms() const;

  // "57600,N,8,1" for Com_Baud 57600.
  std::string settings_text() const;

  // The device that port number [com_port] names: the template with {N} replaced, or the
  // template itself when it holds no {N}; the override, when set, wins.
  std::string device_for(int16_t com_port) const;
  const std::string& device_template() const { return device_template_; }
  void set_device_template(const std::string& text) { device_template_ = text; }
  const std::string& device_override() const { return device_override_; }
  void set_device_override(const std::string& path) { device_override_ = path; }

  SerialPort& port() { return *port_; }
  // Whether the platform port is open now (port_open keeps its value after a close until the
  // next send fails).
  bool is_open() const { return state_.port_open && port_->is_open(); }

  // The device the last open named, opened or not, and why the port was lost last (empty
  // before either).
  const std::string& opened_device() const { return opened_device_; }
  const std::string& lost_reason() const { return lost_reason_; }
  // How many times a port was opened: what an earlier opening left unread is not known.
  uint32_t opens() const { return opens_; }

  // Told once each time the open port's line fails, whether a send, a read or the port itself
  // found it (the device went away): by then the port is closed and port_open is false.
  // Com_Connected still names the port that was open: saying it is lost is for whoever is
  // told. A port the host closed is not lost: its next send only clears port_open.
  std::function<void()> on_lost;

 private:
  // The open steps; port_open says how it went.
  bool open_port(const std::string& device);
  void lose(const std::string& why);
  void say_connected(int16_t com_port);

  ControlState& state_;
  ControlProperties& properties_;
  std::unique_ptr<SerialPort> port_;
  std::string device_template_ = kDefaultDeviceTemplate;
  std::string device_override_;
  std::string opened_device_;
  int16_t opened_com_port_ = 0;
  std::string lost_reason_;
  uint32_t opens_ = 0;
};

}  // namespace tessivo
