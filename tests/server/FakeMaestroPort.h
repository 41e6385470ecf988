// A SerialPort for the server's tests that behaves like Maestro controllers on the line: it
// records every frame written and answers Get Position and Get Script Status from tables.
// Test code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "maestro/SerialPort.h"

namespace tessivo::testing {

class FakeMaestroPort final : public SerialPort {
 public:
  // Get Position of (device, channel) answers [value] as its two reply bytes; a negative
  // value leaves it unanswered.
  void set_position(int device, int channel, int value) { positions_[{device, channel}] = value; }
  // Get Script Status of [device] answers [status] (0 running, 1 stopped).
  void set_script_status(int device, int status) { script_status_[device] = status; }

  // Every byte written since the last clear.
  const std::string& written() const { return written_; }
  void clear_written() { written_.clear(); }
  // When the first byte since the last clear was written.
  std::chrono::steady_clock::time_point first_write_time() const { return first_write_; }
  std::chrono::steady_clock::time_point last_write_time() const { return last_write_; }

  bool set_settings(const std::string&) override { return true; }
  bool set_device(const std::string&) override { return true; }
  bool set_transmit_buffer_size(int) override { return true; }
  bool set_no_handshaking() override { return true; }
  bool open() override {
    open_ = true;
    return true;
  }
  void close() override { open_ = false; }
  bool is_open() const override { return open_; }
  bool write(const std::string& bytes) override {
    if (!open_) return false;
    last_write_ = std::chrono::steady_clock::now();
    if (written_.empty()) first_write_ = last_write_;
    written_ += bytes;
    answer(bytes);
    return true;
  }
  bool read_all(std::string& bytes) override {
    bytes.clear();
    if (!open_) return false;
    bytes.swap(pending_reply_);
    return true;
  }
  std::string last_error() const override { return {}; }

 private:
  void answer(const std::string& frame) {
    if (frame.size() < 3 || static_cast<uint8_t>(frame[0]) != 0xAA) return;
    const int device = static_cast<uint8_t>(frame[1]);
    const int command = static_cast<uint8_t>(frame[2]);
    if (command == 0x10 && frame.size() >= 4) {
      const int channel = static_cast<uint8_t>(frame[3]);
      const auto it = positions_.find({device, channel});
      const int value = it == positions_.end() ? 6000 : it->second;
      if (value < 0) return;
      pending_reply_.push_back(static_cast<char>(value & 0xFF));
      pending_reply_.push_back(static_cast<char>((value >> 8) & 0xFF));
    } else if (command == 0x2E) {
      const auto it = script_status_.find(device);
      pending_reply_.push_back(static_cast<char>(it == script_status_.end() ? 1 : it->second));
    }
  }

  bool open_ = false;
  std::string written_;
  std::chrono::steady_clock::time_point first_write_{};
  std::chrono::steady_clock::time_point last_write_{};
  std::string pending_reply_;
  std::map<std::pair<int, int>, int> positions_;
  std::map<int, int> script_status_;
};

}  // namespace tessivo::testing
