/*
 * Simulates servo controllers sharing one serial line. MaestroLine::receive assembles bytes into
 * frames of start byte, device number, command and data, and passes a complete frame to the
 * addressed MaestroDevice, whose execute returns the reply bytes. No timer runs the motion: a
 * device catches up in advance() from the time the caller hands in, so go_home, set_target and
 * moving, which do not catch up themselves, work on the state the last advance() left. Positions
 * are kept in whole eighths of a quarter-microsecond, so arrival can be tested by exact equality.
 */
#include "sim/MaestroModel.h"

#include <algorithm>

namespace tessivo::sim {
namespace {

constexpr uint8_t kStart = 0xAA;
constexpr size_t kMultipleTargetsHeader = 2;  // count, first channel
constexpr int kMaxTarget = 0x3FFF;            // two 7-bit data bytes
constexpr int64_t kSubSteps = 8;              // motion is kept in eighths of a quarter-us

std::string hex_line(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// Joins two 7-bit data bytes, low one first: 0x70, 0x2E gives 112 + 46 * 128 = 6000. The caller
// makes sure that data[at + 1] exists.
int data_value(const std::vector<uint8_t>& data, size_t at) {
  return data[at] | (data[at + 1] << 7);
}

// Replies use full 8-bit bytes, low one first, unlike the 7-bit pairs that come in: 6000 (0x1770)
// is sent as 0x70, 0x17.
std::string two_bytes(int value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

bool valid_channel(int n) { return n >= 0 && n < kSimChannels; }

// The distance a servo covers from [velocity] when it slows down by [accel] each step until it
// stops: velocity + (velocity - accel) + ... over the positive terms.
int64_t braking_distance(int64_t velocity, int64_t accel) {
  if (velocity <= 0) return 0;
  // Rounded up, this counts the positive terms. Velocity 10 with accel 4 gives 3 steps, 10 + 6 + 2
  // = 18, and the formula below gives 30 - 12 = 18. accel must not be 0; step() calls this only
  // with an acceleration set.
  const int64_t steps = (velocity + accel - 1) / accel;
  return steps * velocity - accel * steps * (steps - 1) / 2;
}

// Rounds back towards where the servo came from. With the target at 6000 (48000 eighths), 47996 on
// the way up reads 5999 and 48004 on the way down reads 6001.
int reported_position(int64_t position, int direction) {
  // The whole quarter-microseconds covered so far: the target shows only on arrival.
  return static_cast<int>(direction < 0 ? (position + kSubSteps - 1) / kSubSteps
                                        : position / kSubSteps);
}

// The largest velocity whose braking distance is at most [distance].
int64_t stopping_velocity(int64_t distance, int64_t accel) {
  // Binary search in which low always satisfies the bound, as velocity 0 needs no distance. mid is
  // rounded up because low = mid would otherwise repeat forever once high is low + 1. Distance 18
  // with accel 4 gives 10, since 11 would need 11 + 7 + 3 = 21.
  int64_t low = 0;
  int64_t high = distance;  // braking_distance(v) >= v
  while (low < high) {
    const int64_t mid = low + (high - low + 1) / 2;
    if (braking_distance(mid, accel) <= distance) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

}  // namespace

// The number of data bytes after the command, 0 being a valid answer and nullopt an unknown
// command. For Set Multiple Targets it is only the header; the parser and execute() each add two
// bytes per target from the count.
std::optional<int> command_data_length(uint8_t command) {
  switch (command) {
    case kCmdSetTarget:
    case kCmdSetSpeed:
    case kCmdSetAcceleration:
    case kCmdRestartScriptWithParameter:
      return 3;
    case kCmdSetPwm:
      return 4;
    case kCmdGetPosition:
    case kCmdRestartScript:
      return 1;
    case kCmdSetMultipleTargets:
      return static_cast<int>(kMultipleTargetsHeader);
    case kCmdGetMovingState:
    case kCmdGetErrors:
    case kCmdGoHome:
    case kCmdStopScript:
    case kCmdGetScriptStatus:
      return 0;
    default:
      return std::nullopt;
  }
}

MaestroDevice::MaestroDevice(int number, Clock::time_point now)
    : number_(number), last_time_(now) {}

// From here on the channel ignores targets and homing, never counts as moving, and answers Get
// Position with [reading].
void MaestroDevice::set_input(int channel, int reading) {
  if (!valid_channel(channel)) return;
  SimChannel& ch = channels_[static_cast<size_t>(channel)];
  ch.input = true;
  ch.reading = reading;
}

// kHomeIgnore is the lower bound of the clamp, so a smaller value also means that go_home leaves
// the channel alone.
void MaestroDevice::set_home(int channel, int home) {
  if (!valid_channel(channel)) return;
  channels_[static_cast<size_t>(channel)].home = std::clamp(home, kHomeIgnore, kMaxTarget);
}

// A target of 0 means the servo is off, which does not count as moving.
bool MaestroDevice::moving() const {
  for (size_t n = 0; n < channels_.size(); ++n) {
    const SimChannel& ch = channels_[n];
    if (!ch.input && ch.target != 0 && motion_[n].position != ch.target * kSubSteps) return true;
  }
  return false;
}

// Catches up first, so that the time before the error is still moved under the old targets. The
// bits add up until Get Errors reads them.
void MaestroDevice::raise_error(uint16_t bits, Clock::time_point now) {
  advance(now);
  errors_ |= bits;
  go_home(now);
}

// A home of 0 is a real target here and switches the servo off, unlike kHomeIgnore, which keeps
// its present target.
void MaestroDevice::go_home(Clock::time_point now) {
  for (int n = 0; n < kSimChannels; ++n) {
    const SimChannel& ch = channels_[static_cast<size_t>(n)];
    if (!ch.input && ch.home != kHomeIgnore) set_target(n, ch.home, now);
  }
}

// The whole range must fit: starting at the last channel, a count of 1 passes and 2 fails. A count
// of 0 passes if the first channel exists.
bool MaestroDevice::valid_targets(int first, int count) const {
  return valid_channel(first) && count >= 0 && first + count <= kSimChannels;
}

// Needs a valid channel number, which the callers check, and a preceding advance(now); otherwise
// the time already passed would be moved towards the new target.
void MaestroDevice::set_target(int n, int target, Clock::time_point now) {
  SimChannel& ch = channels_[static_cast<size_t>(n)];
  Motion& m = motion_[static_cast<size_t>(n)];
  if (ch.input) return;  // an input channel ignores targets
  // Must be worked out before ch.target is overwritten, as it compares with the old target.
  const bool was_moving = ch.target != 0 && m.position != ch.target * kSubSteps;
  ch.target = target;
  const int64_t goal = int64_t{target} * kSubSteps;
  // A servo that is off has no known position: it goes straight to its first target, as every
  // servo does without a limit.
  if (target == 0 || m.position == 0 || (ch.speed == 0 && ch.acceleration == 0)) {
    m.position = goal;
  }
  // A reversal starts again from rest, while a new target further along the same way keeps the
  // speed reached. After a jump to the goal the direction is 0, which clears the velocity too.
  const int direction = goal > m.position ? 1 : goal < m.position ? -1 : 0;
  if (direction != m.direction) m.velocity = 0;
  m.direction = direction;
  // Moves the start to the time of the last step taken, so the part of a tick since then still
  // counts. Starting from now instead would let targets that arrive faster than the tick hold the
  // servo in place.
  if (was_moving) {
    // On the way already: the steps keep their times.
    m.start += m.steps * std::chrono::milliseconds(kMotionTickMs);
  } else {
    m.start = now;
  }
  m.steps = 0;
  ch.position = static_cast<double>(m.position) / kSubSteps;
  ch.velocity = static_cast<double>(m.velocity) / kSubSteps;
}

// Moves the servo by one tick. Speed is scaled to eighths, but acceleration is already in eighths
// per step, so an acceleration of 8 adds one quarter-microsecond per step to the velocity.
void MaestroDevice::step(SimChannel& ch, Motion& m) {
  const int64_t goal = int64_t{ch.target} * kSubSteps;
  const int64_t distance = goal > m.position ? goal - m.position : m.position - goal;
  const int64_t limit = ch.speed == 0 ? distance : int64_t{ch.speed} * kSubSteps;
  int64_t velocity = limit;
  if (ch.acceleration != 0) {
    const int64_t accel = ch.acceleration;
    // Speeds up unless the servo could then not stop in time. From velocity 10 with accel 4 and 20
    // to go, 14 would need 32 to brake, so it takes 10; the next steps are 7 and 3, which land
    // exactly on the goal.
    velocity = std::min(limit, m.velocity + accel);
    if (braking_distance(velocity, accel) > distance) {
      velocity = stopping_velocity(distance, accel);
    }
  }
  // Lands on the goal itself rather than passing it when the last step is longer than what
  // remains. Direction 0 then makes the reported position exact.
  if (velocity >= distance) {
    m.position = goal;
    m.velocity = 0;
    m.direction = 0;
  } else {
    m.position += goal > m.position ? velocity : -velocity;
    m.velocity = velocity;
    m.direction = goal > m.position ? 1 : -1;
  }
  ch.position = static_cast<double>(m.position) / kSubSteps;
  ch.velocity = static_cast<double>(m.velocity) / kSubSteps;
}

// Takes the whole ticks due since each channel's start, so it can be called as often as wanted:
// the same or an earlier time adds no step.
void MaestroDevice::advance(Clock::time_point now) {
  last_time_ = std::max(last_time_, now);
  const auto tick = std::chrono::milliseconds(kMotionTickMs);
  for (size_t n = 0; n < channels_.size(); ++n) {
    SimChannel& ch = channels_[n];
    Motion& m = motion_[n];
    if (ch.input || ch.target == 0 || now <= m.start) continue;
    // Truncated to whole ticks: after two and a half ticks 2 steps are due, and the half counts in
    // a later call because m.start stays put.
    const int64_t due = (now - m.start) / tick;
    // Every step covers at least an eighth, so a move ends within 8 x 16383 steps.
    while (m.steps < due && m.position != ch.target * kSubSteps) {
      step(ch, m);
      ++m.steps;
    }
  }
}

std::string MaestroDevice::execute(uint8_t command, const std::vector<uint8_t>& data,
                                   Clock::time_point now) {
  // Comes before any change, so that a new speed, acceleration or target acts only from now on.
  advance(now);
  // Frames from the parser are complete; a caller handing in a short one gets an error.
  const auto length = command_data_length(command);
  // The order matters: data[0] is read for the count only once the header is known to be there.
  if (!length || data.size() < static_cast<size_t>(*length) ||
      (command == kCmdSetMultipleTargets &&
       data.size() < kMultipleTargetsHeader + 2 * static_cast<size_t>(data[0]))) {
    raise_error(kErrorSerialProtocol, now);
    return {};
  }
  switch (command) {
    case kCmdSetTarget:
      if (!valid_channel(data[0])) {
        raise_error(kErrorSerialProtocol, now);
      } else {
        set_target(data[0], data_value(data, 1), now);
      }
      return {};
    case kCmdSetSpeed:
    case kCmdSetAcceleration:
      if (!valid_channel(data[0])) {
        raise_error(kErrorSerialProtocol, now);
      } else if (command == kCmdSetSpeed) {
        channels_[data[0]].speed = data_value(data, 1);
      } else {
        channels_[data[0]].acceleration = std::min(data_value(data, 1), kMaxAcceleration);
      }
      return {};
    case kCmdSetPwm:
      // Taken as a valid command with its four data bytes, but without effect on the channels.
      return {};
    case kCmdGetPosition: {
      if (!valid_channel(data[0])) {
        raise_error(kErrorSerialProtocol, now);
        return {};
      }
      const SimChannel& ch = channels_[data[0]];
      return two_bytes(
          ch.input ? ch.reading
                   : reported_position(motion_[data[0]].position, motion_[data[0]].direction));
    }
    case kCmdGetMovingState:
      // Built with an explicit length because a "\x00" literal would give an empty string, and so
      // no reply byte.
      return std::string(1, moving() ? '\x01' : '\x00');
    case kCmdSetMultipleTargets: {
      const int count = data[0];
      const int first = data[1];
      // A frame naming a channel past the last sets none of its targets.
      if (!valid_targets(first, count)) {
        raise_error(kErrorSerialProtocol, now);
        return {};
      }
      // Target k starts at data[2 + 2k], so the second one is in data[4] and data[5].
      for (int k = 0; k < count; ++k) {
        set_target(first + k, data_value(data, kMultipleTargetsHeader + 2 * static_cast<size_t>(k)),
                   now);
      }
      return {};
    }
    case kCmdGetErrors: {
      // Copied first, because reading the errors also clears them.
      const uint16_t errors = errors_;
      errors_ = 0;
      return two_bytes(errors);
    }
    case kCmdGoHome:
      go_home(now);
      return {};
    case kCmdStopScript:
      script_running_ = false;
      return {};
    case kCmdRestartScript:
    case kCmdRestartScriptWithParameter:
      // Only records that a script was started, with its subroutine and parameter; no script is
      // carried out.
      script_running_ = true;
      last_subroutine_ = data[0];
      last_parameter_ = command == kCmdRestartScriptWithParameter ? data_value(data, 1) : 0;
      return {};
    case kCmdGetScriptStatus:
      // The status is inverted: 0 while the script runs, 1 when it is stopped.
      return std::string(1, script_running_ ? '\x00' : '\x01');
    default:
      return {};
  }
}

// Numbers out of range are dropped, and a repeated number keeps its first device.
MaestroLine::MaestroLine(const std::vector<int>& devices, Clock::time_point now) {
  for (int number : devices) {
    if (number >= 0 && number <= kMaxDeviceNumber) devices_.try_emplace(number, number, now);
  }
}

void MaestroLine::set_input(int channel, int reading) {
  for (auto& [number, device] : devices_) device.set_input(channel, reading);
}

void MaestroLine::set_home(int channel, int home) {
  for (auto& [number, device] : devices_) device.set_home(channel, home);
}

// Returns nullptr for a number with no controller on the line; callers must check.
MaestroDevice* MaestroLine::device(int number) {
  auto it = devices_.find(number);
  return it == devices_.end() ? nullptr : &it->second;
}

const MaestroDevice* MaestroLine::device(int number) const {
  auto it = devices_.find(number);
  return it == devices_.end() ? nullptr : &it->second;
}

// The start byte stays in the frame, which fixes the positions used elsewhere: device number at 1,
// command at 2, data from 3.
void MaestroLine::start_frame() {
  frame_.assign(1, kStart);
  stage_ = Stage::Device;
}

// Once the device number is known, only that controller gets the error, or none if it is not on
// the line. The Skip stage then ignores data bytes left over from the broken frame, so that they
// raise no further errors.
void MaestroLine::protocol_error(Clock::time_point now) {
  if (frame_.size() >= 2) {
    if (MaestroDevice* dev = device(frame_[1])) dev->raise_error(kErrorSerialProtocol, now);
  } else {
    // No device number yet: every controller on the line takes the byte as its own.
    for (auto& [number, dev] : devices_) dev.raise_error(kErrorSerialProtocol, now);
  }
  frame_.clear();
  stage_ = Stage::Skip;
}

// The frame is logged and told to on_frame before it is executed, even when no controller has its
// number; the reply is then empty.
std::string MaestroLine::finish_frame(Clock::time_point now) {
  const std::string hex = hex_line(frame_);
  frame_log_.push_back(hex);
  if (on_frame) on_frame(hex);
  std::string reply;
  if (MaestroDevice* dev = device(frame_[1])) {
    const std::vector<uint8_t> data(frame_.begin() + 3, frame_.end());
    reply = dev->execute(command_, data, now);
  }
  frame_.clear();
  stage_ = Stage::Idle;
  return reply;
}

// The stage and the partial frame outlast the call, so a frame may arrive split over several
// calls. Replies of several frames in one call are joined in order.
std::string MaestroLine::receive(const std::string& bytes, Clock::time_point now) {
  std::string reply;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    const bool command_byte = (b & 0x80) != 0;
    // Tested before the high bit, which the start byte has too; it would otherwise pass for a
    // command in compact form.
    if (b == kStart) {
      // A new frame start also cuts off an unfinished one, which is an error.
      if (stage_ == Stage::Device || stage_ == Stage::Command || stage_ == Stage::Data) {
        protocol_error(now);
      }
      start_frame();
      continue;
    }
    switch (stage_) {
      case Stage::Idle:
      case Stage::Skip:
        if (command_byte) {
          // A command in compact form: passed over with its data, unless it is none at all.
          if (!command_data_length(b & 0x7F)) {
            protocol_error(now);
          } else {
            stage_ = Stage::Skip;
          }
        } else if (stage_ == Stage::Idle) {
          protocol_error(now);  // a data byte where a command must start
        }
        continue;
      case Stage::Device:
        if (command_byte) {
          protocol_error(now);  // a device number out of range
          continue;
        }
        frame_.push_back(b);
        stage_ = Stage::Command;
        continue;
      case Stage::Command: {
        const auto length = command_byte ? std::nullopt : command_data_length(b);
        if (!length) {
          protocol_error(now);
          continue;
        }
        frame_.push_back(b);
        command_ = b;
        data_needed_ = static_cast<size_t>(*length);
        stage_ = Stage::Data;
        // Leaves the switch instead of continuing, so that a command without data reaches the
        // completion check at once.
        break;
      }
      case Stage::Data:
        if (command_byte) {
          protocol_error(now);  // a command byte where data is due
          continue;
        }
        frame_.push_back(b);
        --data_needed_;
        // Set Multiple Targets learns its length from the count.
        if (command_ == kCmdSetMultipleTargets && frame_.size() == 4) {
          data_needed_ += 2 * static_cast<size_t>(b);
        }
        break;
    }
    if (stage_ == Stage::Data && data_needed_ == 0) reply += finish_frame(now);
  }
  return reply;
}

}  // namespace tessivo::sim
