// The platform serial port under the serial link: a small interface so that the link runs
// on a QSerialPort in the product and on a fake in tests. Every step reports failure by its
// result, so the link can skip a failing step and go on.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tessivo {

// The port's transmit buffer size the link asks for.
inline constexpr int kTransmitBufferSize = 4096;

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Line settings as text, "57600,N,8,1" (baud, parity N/E/O/M/S, data bits 5..8, stop
  // bits 1, 1.5 or 2). False when the text or a value is refused; the previous settings
  // then stay in force.
  virtual bool set_settings(const std::string& settings_text) = 0;
  // The device the next open() uses.
  virtual bool set_device(const std::string& device) = 0;
  virtual bool set_transmit_buffer_size(int bytes) = 0;
  // No hardware or software flow control.
  virtual bool set_no_handshaking() = 0;

  // Opens the device with the settings given so far; false when it cannot be opened.
  virtual bool open() = 0;
  // Closing a closed port does nothing.
  virtual void close() = 0;
  virtual bool is_open() const = 0;

  // Hands every byte to the line unchanged; false on any failure (closed port included).
  virtual bool write(const std::string& bytes) = 0;
  // Replaces [bytes] with everything received and not yet read, without waiting for more;
  // false (and [bytes] empty) on a failure.
  virtual bool read_all(std::string& bytes) = 0;

  // Waits up to [timeout_ms] for more bytes to arrive without handling events; true when
  // some may have. A port that cannot wait on its device sleeps a millisecond instead.
  virtual bool wait_for_input(int timeout_ms);

  // The last failure in words, for diagnostics.
  virtual std::string last_error() const = 0;

  // Told from the event loop when the open port finds its line failed while no call is on it
  // (the device went away: a cable pulled, the emulator stopped); last_error() says how. The
  // port stays open until closed. Set by the link.
  std::function<void()> on_failure;
};

// The product's port: a QSerialPort in raw mode (8 data bits, no parity, 1 stop bit by
// default, no flow control, no byte translation). A lock file of the device that a program
// left behind when it died is taken over as the port opens.
std::unique_ptr<SerialPort> make_serial_port();

// The lock file the product's port holds while [device] is open ("/var/lock/LCK..pts_3" for
// "/dev/pts/3"); empty for no device, or when there is no folder to lock it in.
std::string serial_lock_file(const std::string& device);

}  // namespace tessivo
