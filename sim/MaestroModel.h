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
inline constexpr int kMaxAcceleration = 255;  // a larger Set Acceleration value acts as 255
// Home positions (Go Home, and every error): a target in quarter-microseconds, or one of these.
// Going home sets the home as the servo's target, reached under the channel's limits. A
// Maestro leaves the factory with every channel's home "Off".
inline constexpr int kHomeOff = 0;      // the pulses stop (Get Position answers 0); the default
inline constexpr int kHomeIgnore = -1;  // the channel keeps its position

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
  int acceleration = 0;  // 0.25 us per 10 ms per 80 ms, 0 = unlimited, at most 255
  double velocity = 0;   // quarter-microseconds per 10 ms, toward the target
  int home = kHomeOff;
};

// Servo motion. A move starts when a target is set on a servo at rest; from then on the servo
// steps once every 10 ms (kMotionTickMs) counted from that moment, so the position at any time
// follows from the time alone. Positions and velocities are kept exactly, in eighths of a
// quarter-microsecond (acceleration 1 is an eighth of speed 1 per step). Each step, with d the
// distance left, S the speed limit (8 x speed, none for 0) and A the acceleration (0..255):
//   - A = 0: the servo moves min(S, d); without a speed limit either it is at the target at once.
//   - otherwise the velocity becomes v = min(S, v_before + A, V(d)), where V(d) is the largest
//     velocity from which slowing down by A each step still stops within d, that is the largest
//     w with w + (w - A) + (w - 2A) + ... (the positive terms) <= d; the servo moves min(v, d).
// So the servo speeds up by A each step to the speed limit, cruises, and slows down by A each
// step to stop on the target; it never overshoots. Get Position answers the position in whole
// quarter-microseconds, rounded toward where the move came from, so it shows the target only
// once the servo is there. A new target for a moving servo keeps its step times and its velocity
// when it lies ahead, and starts again from rest when it lies behind; a new speed or
// acceleration applies from the next step. A servo that is off (target 0) goes straight to its
// next target, as it has no position to move from.

// One controller with its channels, errors and script state.
class MaestroDevice {
 public:
  explicit MaestroDevice(int number, Clock::time_point now = Clock::now());

  int number() const { return number_; }
  void set_input(int channel, int reading);
  // [home]: a target, kHomeOff or kHomeIgnore.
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
  // Raises errors as of [now]: the bits join the error register and every servo goes home;
  // every error the model raises comes through here.
  void raise_error(uint16_t bits, Clock::time_point now);
  // As raise_error, as of the latest time this controller has seen.
  void add_error(uint16_t bits) { raise_error(bits, last_time_); }
  // True while a servo still moves toward its target under a speed or acceleration limit.
  bool moving() const;

 private:
  // Where a servo is in its move, in eighths of a quarter-microsecond.
  struct Motion {
    int64_t position = 0;
    int64_t velocity = 0;  // per step, toward the target
    int direction = 0;     // +1 up, -1 down, 0 at rest
    Clock::time_point start{};
    int64_t steps = 0;  // taken since start
  };

  bool valid_targets(int first, int count) const;
  void set_target(int n, int target, Clock::time_point now);
  void go_home(Clock::time_point now);
  void step(SimChannel& ch, Motion& m);

  int number_;
  std::array<SimChannel, kSimChannels> channels_{};
  std::array<Motion, kSimChannels> motion_{};
  Clock::time_point last_time_;
  bool script_running_ = false;
  int last_subroutine_ = -1;
  int last_parameter_ = 0;
  uint16_t errors_ = 0;
};

// The controllers on one line and the Pololu frame parser in front of them. A frame for a device
// number not emulated here is parsed and logged but otherwise ignored, without an error: another
// controller on the line may own it. Serial protocol errors (kErrorSerialProtocol):
//   - where a frame must start, a data byte (top bit clear), or a byte with its top bit set that
//     is neither 0xAA nor a known command in compact form: every controller of the line;
//   - where the device number is due, a byte with its top bit set: every controller;
//   - an unknown command byte, or a byte with its top bit set where the command or a data byte
//     is due: the controller the frame is addressed to, when it is one of the line's;
//   - a channel out of range in a complete frame: that controller.
// A 0xAA always starts a new frame, after raising the error it may cause. After an error the
// data bytes up to the next byte with its top bit set are passed over. Commands in compact
// form are not carried out here; they and their data bytes are passed over without an error.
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
  // The home position of a channel of every controller (see MaestroDevice::set_home).
  void set_home(int channel, int home);
  MaestroDevice* device(int number);
  const MaestroDevice* device(int number) const;

 private:
  // Skip: after a broken frame or a compact-protocol command, data bytes are passed over
  // until the next byte with its top bit set.
  enum class Stage { Idle, Device, Command, Data, Skip };
  void start_frame();
  // A protocol error for the controller the frame so far is addressed to, or for every
  // controller while no device number is known; the bytes up to the next command are skipped.
  void protocol_error(Clock::time_point now);
  std::string finish_frame(Clock::time_point now);

  std::map<int, MaestroDevice> devices_;
  Stage stage_ = Stage::Idle;
  std::vector<uint8_t> frame_;  // the frame so far, 0xAA first
  uint8_t command_ = 0;
  size_t data_needed_ = 0;
  std::vector<std::string> frame_log_;
};

}  // namespace tessivo::sim
