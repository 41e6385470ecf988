// The behaviour of Pololu Maestro servo controllers on one serial line, without any I/O:
// the frame parser of the Pololu protocol, the commands the control uses, and speed- and
// acceleration-limited servo motion over time. Standard C++ only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::sim {

using Clock = std::chrono::steady_clock;

inline constexpr int kSimChannels = 24;
inline constexpr int kMaxDeviceNumber = 127;
inline constexpr int kMotionTickMs = 10;
inline constexpr int kDefaultHomeQuarterUs = 6000;

// Pololu command bytes (top bit cleared, as in the Pololu protocol).
inline constexpr uint8_t kCmdSetTarget = 0x04;
inline constexpr uint8_t kCmdSetSpeed = 0x07;
inline constexpr uint8_t kCmdSetAcceleration = 0x09;
inline constexpr uint8_t kCmdSetPwm = 0x0A;
inline constexpr uint8_t kCmdGetPosition = 0x10;
inline constexpr uint8_t kCmdGetMovingState = 0x13;
inline constexpr uint8_t kCmdSetMultipleTargets = 0x1F;
inline constexpr uint8_t kCmdGetErrors = 0x21;
inline constexpr uint8_t kCmdGoHome = 0x22;
inline constexpr uint8_t kCmdStopScript = 0x24;
inline constexpr uint8_t kCmdRestartScript = 0x27;
inline constexpr uint8_t kCmdRestartScriptWithParameter = 0x28;
inline constexpr uint8_t kCmdGetScriptStatus = 0x2E;

// Bits of Get Errors.
inline constexpr uint16_t kErrorSerialProtocol = 1u << 4;

// Data bytes that follow a command byte; nothing for an unknown command. Set Multiple
// Targets has two before its count is known (count, first channel).
std::optional<int> command_data_length(uint8_t command);

// One channel of a controller. Positions and targets in quarter-microseconds; 0 means the
// servo is off (no pulses), so its first target is reached at once.
struct SimChannel {
  bool input = false;
  int reading = 0;  // what Get Position answers for an input channel
  double position = 0;
  int target = 0;
  int speed = 0;         // 0.25 us per 10 ms, 0 = unlimited
  int acceleration = 0;  // 0.25 us per 10 ms per 80 ms, 0 = unlimited
  double velocity = 0;
  int home = kDefaultHomeQuarterUs;
};

// One controller with its channels, errors and script state.
class MaestroDevice {
 public:
  explicit MaestroDevice(int number, Clock::time_point now = Clock::now());

  int number() const { return number_; }
  void set_input(int channel, int reading);
  void set_home(int channel, int home);

  // Carries out one complete frame addressed to this controller; returns its reply bytes.
  std::string execute(uint8_t command, const std::vector<uint8_t>& data, Clock::time_point now);
  // Moves the servos on to [now].
  void advance(Clock::time_point now);

  const SimChannel& channel(int n) const { return channels_.at(static_cast<size_t>(n)); }
  bool script_running() const { return script_running_; }
  int last_subroutine() const { return last_subroutine_; }
  int last_parameter() const { return last_parameter_; }
  uint16_t errors() const { return errors_; }
  void add_error(uint16_t bits) { errors_ |= bits; }
  bool moving() const;

 private:
  void set_target(int n, int target);
  void step_channel(SimChannel& ch);

  int number_;
  std::array<SimChannel, kSimChannels> channels_{};
  Clock::time_point last_tick_;
  bool script_running_ = false;
  int last_subroutine_ = -1;
  int last_parameter_ = 0;
  uint16_t errors_ = 0;
};

// The controllers on one line and the Pololu frame parser in front of them.
class MaestroLine {
 public:
  // [devices]: the device numbers answered; frames for any other number are ignored.
  explicit MaestroLine(const std::vector<int>& devices, Clock::time_point now = Clock::now());

  // Feeds received bytes; returns the reply bytes for the frames they completed.
  std::string receive(const std::string& bytes, Clock::time_point now = Clock::now());

  // Every complete frame received (any device), in hex, "AA 0C 04 03 70 2E".
  const std::vector<std::string>& frame_log() const { return frame_log_; }
  void clear_frame_log() { frame_log_.clear(); }
  // Called with the hex text of every complete frame.
  std::function<void(const std::string&)> on_frame;

  // Input readings for a channel of every controller.
  void set_input(int channel, int reading);
  MaestroDevice* device(int number);
  const MaestroDevice* device(int number) const;

 private:
  enum class Stage { Idle, Device, Command, Data };
  void start_frame();
  void abort_frame();
  std::string finish_frame(Clock::time_point now);

  std::map<int, MaestroDevice> devices_;
  Stage stage_ = Stage::Idle;
  std::vector<uint8_t> frame_;  // the frame so far, 0xAA first
  uint8_t command_ = 0;
  size_t data_needed_ = 0;
  std::vector<std::string> frame_log_;
};

}  // namespace tessivo::sim
