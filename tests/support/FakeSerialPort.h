// A SerialPort for tests: records every byte written and when, hands out the bytes fed to it,
// fails on demand, and, once told to, answers Get Position and Get Script Status from tables
// as Maestro controllers on the line would. Test code only; never linked into the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "maestro/LineSettings.h"
#include "maestro/SerialPort.h"

namespace tessivo::testing {

class FakeSerialPort final : public SerialPort {
 public:
  // Every byte handed to the line since the last clear, byte for byte.
  const std::string& written() const { return written_; }
  void clear_written() { written_.clear(); }
  // When the first byte since the last clear was written, and the last one.
  std::chrono::steady_clock::time_point first_write_time() const { return first_write_; }
  std::chrono::steady_clock::time_point last_write_time() const { return last_write_; }

  // Bytes the next read_all() returns.
  void feed(const std::string& bytes) { received_ += bytes; }

  // From now on every Get Position and Get Script Status written is answered, as controllers
  // on the line would: with the tables below, a position of 6000 and a stopped script where
  // they say nothing. Without it nothing answers but what is fed.
  void answer_as_maestros() { answer_as_maestros_ = true; }
  // Get Position of (device, channel) answers [value] as its two reply bytes; a negative
  // value leaves it unanswered.
  void set_position(int device, int channel, int value) { positions_[{device, channel}] = value; }
  // Get Script Status of [device] answers [status] (0 running, 1 stopped).
  void set_script_status(int device, int status) { script_status_[device] = status; }

  void set_open_result(bool ok) { open_result_ = ok; }
  // The next write and the next read fail, as on a device that went away.
  void inject_error() {
    fail_next_write_ = true;
    fail_next_read_ = true;
  }
  // Only the next write, or only the next read, fails.
  void inject_write_error() { fail_next_write_ = true; }
  void inject_read_error() { fail_next_read_ = true; }
  // The open port finds its line gone by itself, as the product's port does when its terminal
  // hangs up: on_failure is told.
  void hang_up() {
    if (open_ && on_failure) on_failure();
  }

  const std::vector<std::string>& settings_applied() const { return settings_applied_; }
  const std::string& device() const { return device_; }
  bool handshaking_off() const { return handshaking_off_; }
  int transmit_buffer() const { return transmit_buffer_; }
  int open_calls() const { return open_calls_; }
  int close_calls() const { return close_calls_; }
  int writes() const { return writes_; }
  // Reads asked for (read_all calls), failed ones included.
  int reads() const { return reads_; }

  bool set_settings(const std::string& settings_text) override {
    if (!parse_settings_text(settings_text)) return false;
    settings_applied_.push_back(settings_text);
    return true;
  }
  bool set_device(const std::string& device) override {
    device_ = device;
    return true;
  }
  bool set_transmit_buffer_size(int bytes) override {
    transmit_buffer_ = bytes;
    return true;
  }
  bool set_no_handshaking() override {
    handshaking_off_ = true;
    return true;
  }
  bool open() override {
    ++open_calls_;
    open_ = open_result_;
    return open_;
  }
  void close() override {
    ++close_calls_;
    open_ = false;
  }
  bool is_open() const override { return open_; }
  bool write(const std::string& bytes) override {
    if (!open_ || fail_next_write_) {
      fail_next_write_ = false;
      return false;
    }
    ++writes_;
    last_write_ = std::chrono::steady_clock::now();
    if (written_.empty()) first_write_ = last_write_;
    written_ += bytes;
    if (answer_as_maestros_) answer(bytes);
    return true;
  }
  bool read_all(std::string& bytes) override {
    ++reads_;
    bytes.clear();
    if (!open_ || fail_next_read_) {
      fail_next_read_ = false;
      return false;
    }
    bytes.swap(received_);
    return true;
  }
  std::string last_error() const override { return {}; }

 private:
  // Every frame of a write is answered in turn, as controllers on the line answer frames
  // sent back to back.
  void answer(const std::string& written) {
    std::size_t at = 0;
    while (at + 3 <= written.size() && static_cast<uint8_t>(written[at]) == 0xAA) {
      const std::size_t length = frame_length(written, at);
      if (length == 0 || at + length > written.size()) return;
      answer_frame(written.substr(at, length));
      at += length;
    }
  }
  // The length of the Pololu frame at [at], 0 for a command this port does not know.
  static std::size_t frame_length(const std::string& written, std::size_t at) {
    switch (static_cast<uint8_t>(written[at + 2])) {
      case 0x10: case 0x27: return 4;
      case 0x2E: case 0x13: case 0x21: case 0x22: case 0x24: return 3;
      case 0x04: case 0x07: case 0x09: case 0x28: return 6;
      case 0x1F:
        return at + 3 < written.size() ? 5 + 2 * static_cast<std::size_t>(written[at + 3]) : 0;
      default: return 0;
    }
  }
  void answer_frame(const std::string& frame) {
    const int device = static_cast<uint8_t>(frame[1]);
    const int command = static_cast<uint8_t>(frame[2]);
    if (command == 0x10 && frame.size() >= 4) {
      const int channel = static_cast<uint8_t>(frame[3]);
      const auto it = positions_.find({device, channel});
      const int value = it == positions_.end() ? 6000 : it->second;
      if (value < 0) return;
      received_.push_back(static_cast<char>(value & 0xFF));
      received_.push_back(static_cast<char>((value >> 8) & 0xFF));
    } else if (command == 0x2E) {
      const auto it = script_status_.find(device);
      received_.push_back(static_cast<char>(it == script_status_.end() ? 1 : it->second));
    }
  }

  std::string written_;
  std::chrono::steady_clock::time_point first_write_{};
  std::chrono::steady_clock::time_point last_write_{};
  std::string received_;
  bool answer_as_maestros_ = false;
  std::map<std::pair<int, int>, int> positions_;
  std::map<int, int> script_status_;
  std::vector<std::string> settings_applied_;
  std::string device_;
  bool open_ = false;
  bool open_result_ = true;
  bool fail_next_write_ = false;
  bool fail_next_read_ = false;
  bool handshaking_off_ = false;
  int transmit_buffer_ = 0;
  int open_calls_ = 0;
  int close_calls_ = 0;
  int writes_ = 0;
  int reads_ = 0;
};

}  // namespace tessivo::testing
