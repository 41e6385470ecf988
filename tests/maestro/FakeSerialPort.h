// A SerialPort for tests: records every byte written, hands out bytes fed to it, and fails
// on demand. Test code only; never linked into the product.
#pragma once

#include <string>
#include <vector>

#include "maestro/LineSettings.h"
#include "maestro/SerialPort.h"

namespace tessivo::testing {

class FakeSerialPort final : public SerialPort {
 public:
  // Every byte handed to the line since the last clear, byte for byte.
  const std::string& writtenData() const { return written_; }
  void clearWritten() { written_.clear(); }
  // Bytes the next read_all() returns.
  void feedReceived(const std::string& bytes) { received_ += bytes; }
  void setOpenResult(bool ok) { open_result_ = ok; }
  // The next write and the next read fail, as on a device that went away.
  void injectError() {
    fail_next_write_ = true;
    fail_next_read_ = true;
  }

  const std::vector<std::string>& settingsApplied() const { return settings_applied_; }
  const std::string& device() const { return device_; }
  bool handshakingOff() const { return handshaking_off_; }
  int transmitBuffer() const { return transmit_buffer_; }
  int openCalls() const { return open_calls_; }
  int closeCalls() const { return close_calls_; }
  int writes() const { return writes_; }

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
    written_ += bytes;
    return true;
  }
  bool read_all(std::string& bytes) override {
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
  std::string written_;
  std::string received_;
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
};

}  // namespace tessivo::testing
