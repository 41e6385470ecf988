#include "maestro/SerialLink.h"

#include <utility>

#include "base/Waits.h"

namespace tessivo {

namespace {
constexpr const char* kPortPlaceholder = "{N}";
}

SerialLink::SerialLink(ControlState& state, ControlProperties& properties,
                       std::unique_ptr<SerialPort> port)
    : state_(state), properties_(properties), port_(std::move(port)) {
  port_->on_failure = [this] { lose(port_->last_error()); };
}

std::string SerialLink::settings_text() const {
  return std::to_string(properties_.fields.Com_Baud) + ",N,8,1";
}

std::string SerialLink::device_for(int16_t com_port) const {
  if (!device_override_.empty()) return device_override_;
  std::string device = device_template_;
  const std::string number = std::to_string(com_port);
  const std::string placeholder = kPortPlaceholder;
  for (size_t at = device.find(placeholder); at != std::string::npos;
       at = device.find(placeholder, at + number.size())) {
    device.replace(at, placeholder.size(), number);
  }
  return device;
}

bool SerialLink::open_port(const std::string& device) {
  // Each step's failure is ignored: only the open itself decides the outcome.
  const std::string settings = settings_text();
  if (port_->is_open()) port_->close();
  port_->set_settings(settings);
  port_->set_device(device);
  port_->set_transmit_buffer_size(kTransmitBufferSize);
  port_->set_no_handshaking();
  state_.port_open = port_->open();
  if (state_.port_open) ++opens_;
  return state_.port_open;
}

void SerialLink::say_connected(int16_t com_port) {
  properties_.set_Com_Connected("Connected to Port#" + std::to_string(com_port));
}

void SerialLink::init_com_port1() {
  const int16_t com_port = properties_.fields.Com_Port;
  opened_device_ = device_for(com_port);
  opened_com_port_ = com_port;
  if (open_port(opened_device_)) {
    say_connected(com_port);
  } else {
    properties_.set_Com_Connected("Not Connected");
  }
  process_pending_events();
}

bool SerialLink::reopen() {
  if (opened_device_.empty() || !open_port(opened_device_)) return false;
  say_connected(opened_com_port_);
  return true;
}

// port_open and Com_Connected keep their values: the next send fails on the closed port
// and clears port_open then.
void SerialLink::deinit_com_port() { port_->close(); }

void SerialLink::lose(const std::string& why) {
  if (!port_->is_open()) return;  // told once: the port is closed from here on
  lost_reason_ = why.empty() ? std::string("the line failed") : why;
  // Closed at once: a port left open on a dead line keeps the thread's event loop busy.
  port_->close();
  state_.port_open = false;
  if (on_lost) on_lost();
}

void SerialLink::MscommOutput(const std::string& outstr) {
  if (!state_.port_open) return;
  if (!port_->is_open()) {
    state_.port_open = false;  // the host closed it
    return;
  }
  if (!port_->write(outstr)) lose(port_->last_error());
}

std::string SerialLink::MSComm1Input(int16_t /*typ1*/) {
  std::string received;
  if (!port_->is_open()) return {};
  if (!port_->read_all(received)) {
    lose(port_->last_error());
    return {};
  }
  return received;
}

bool SerialLink::wait_for_input(int timeout_ms) {
  if (!state_.port_open) return false;
  return port_->wait_for_input(timeout_ms);
}

double SerialLink::byte_time_ms() const {
  const int32_t baud = properties_.fields.Com_Baud > 0 ? properties_.fields.Com_Baud : 57600;
  return 10.0 * 1000.0 / baud;
}

}  // namespace tessivo
