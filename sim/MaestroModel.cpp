#include "sim/MaestroModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessivo::sim {
namespace {

constexpr uint8_t kStart = 0xAA;
constexpr size_t kMultipleTargetsHeader = 2;  // count, first channel
// Beyond this the servos have long since stopped; no need to replay every tick.
constexpr int64_t kMaxTicksPerAdvance = 100000;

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

int data_value(const std::vector<uint8_t>& data, size_t at) {
  return data[at] | (data[at + 1] << 7);
}

std::string two_bytes(int value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

bool valid_channel(int n) { return n >= 0 && n < kSimChannels; }

}  // namespace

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
    : number_(number), last_tick_(now) {}

void MaestroDevice::set_input(int channel, int reading) {
  if (!valid_channel(channel)) return;
  SimChannel& ch = channels_[static_cast<size_t>(channel)];
  ch.input = true;
  ch.reading = reading;
}

void MaestroDevice::set_home(int channel, int home) {
  if (valid_channel(channel)) channels_[static_cast<size_t>(channel)].home = home;
}

bool MaestroDevice::moving() const {
  return std::any_of(channels_.begin(), channels_.end(), [](const SimChannel& ch) {
    return !ch.input && ch.target != 0 && ch.position != ch.target;
  });
}

void MaestroDevice::set_target(int n, int target) {
  if (!valid_channel(n)) {
    errors_ |= kErrorSerialProtocol;
    return;
  }
  SimChannel& ch = channels_[static_cast<size_t>(n)];
  if (ch.input) return;  // an input channel ignores targets
  ch.target = target;
  // A servo that is off has no known position: it goes straight to its first target.
  if (target == 0 || ch.position == 0 || (ch.speed == 0 && ch.acceleration == 0)) {
    ch.position = target;
    ch.velocity = 0;
  }
}

void MaestroDevice::step_channel(SimChannel& ch) {
  const double distance = std::abs(ch.target - ch.position);
  if (distance == 0) {
    ch.velocity = 0;
    return;
  }
  double limit = ch.speed == 0 ? std::numeric_limits<double>::infinity() : ch.speed;
  double velocity = limit;
  if (ch.acceleration != 0) {
    const double gain = ch.acceleration / 8.0;  // per 10 ms tick
    // Speed up by the acceleration, and slow down in time to stop at the target.
    velocity =
        std::min({limit, ch.velocity + gain, std::max(gain, std::sqrt(2 * gain * distance))});
  }
  if (velocity >= distance) {
    ch.position = ch.target;
    ch.velocity = 0;
    return;
  }
  ch.position += ch.target > ch.position ? velocity : -velocity;
  ch.velocity = velocity;
}

void MaestroDevice::advance(Clock::time_point now) {
  if (now <= last_tick_) return;
  const auto tick = std::chrono::milliseconds(kMotionTickMs);
  const int64_t ticks = (now - last_tick_) / tick;
  last_tick_ += ticks * tick;
  for (int64_t i = 0; i < std::min(ticks, kMaxTicksPerAdvance) && moving(); ++i) {
    for (SimChannel& ch : channels_) {
      if (!ch.input && ch.target != 0) step_channel(ch);
    }
  }
}

std::string MaestroDevice::execute(uint8_t command, const std::vector<uint8_t>& data,
                                   Clock::time_point now) {
  advance(now);
  // Frames from the parser are complete; a caller handing in a short one gets an error.
  const auto length = command_data_length(command);
  if (!length || data.size() < static_cast<size_t>(*length) ||
      (command == kCmdSetMultipleTargets &&
       data.size() < kMultipleTargetsHeader + 2 * static_cast<size_t>(data[0]))) {
    errors_ |= kErrorSerialProtocol;
    return {};
  }
  switch (command) {
    case kCmdSetTarget:
      set_target(data[0], data_value(data, 1));
      return {};
    case kCmdSetSpeed:
    case kCmdSetAcceleration:
      if (!valid_channel(data[0])) {
        errors_ |= kErrorSerialProtocol;
      } else if (command == kCmdSetSpeed) {
        channels_[data[0]].speed = data_value(data, 1);
      } else {
        channels_[data[0]].acceleration = data_value(data, 1);
      }
      return {};
    case kCmdSetPwm:
      return {};
    case kCmdGetPosition: {
      if (!valid_channel(data[0])) {
        errors_ |= kErrorSerialProtocol;
        return {};
      }
      const SimChannel& ch = channels_[data[0]];
      return two_bytes(ch.input ? ch.reading : static_cast<int>(std::lround(ch.position)));
    }
    case kCmdGetMovingState:
      return std::string(1, moving() ? '\x01' : '\x00');
    case kCmdSetMultipleTargets: {
      const int count = data[0];
      const int first = data[1];
      for (int k = 0; k < count; ++k) {
        set_target(first + k,
                   data_value(data, kMultipleTargetsHeader + 2 * static_cast<size_t>(k)));
      }
      return {};
    }
    case kCmdGetErrors: {
      const uint16_t errors = errors_;
      errors_ = 0;
      return two_bytes(errors);
    }
    case kCmdGoHome:
      for (int n = 0; n < kSimChannels; ++n) {
        if (!channels_[static_cast<size_t>(n)].input) set_target(n, channels_[n].home);
      }
      return {};
    case kCmdStopScript:
      script_running_ = false;
      return {};
    case kCmdRestartScript:
    case kCmdRestartScriptWithParameter:
      script_running_ = true;
      last_subroutine_ = data[0];
      last_parameter_ = command == kCmdRestartScriptWithParameter ? data_value(data, 1) : 0;
      return {};
    case kCmdGetScriptStatus:
      return std::string(1, script_running_ ? '\x00' : '\x01');
    default:
      return {};
  }
}

MaestroLine::MaestroLine(const std::vector<int>& devices, Clock::time_point now) {
  for (int number : devices) {
    if (number >= 0 && number <= kMaxDeviceNumber) devices_.try_emplace(number, number, now);
  }
}

void MaestroLine::set_input(int channel, int reading) {
  for (auto& [number, device] : devices_) device.set_input(channel, reading);
}

MaestroDevice* MaestroLine::device(int number) {
  auto it = devices_.find(number);
  return it == devices_.end() ? nullptr : &it->second;
}

const MaestroDevice* MaestroLine::device(int number) const {
  auto it = devices_.find(number);
  return it == devices_.end() ? nullptr : &it->second;
}

void MaestroLine::start_frame() {
  frame_.assign(1, kStart);
  stage_ = Stage::Device;
}

void MaestroLine::abort_frame() {
  // A broken frame addressed to one of ours counts as a protocol error there.
  if (frame_.size() >= 2) {
    if (MaestroDevice* dev = device(frame_[1])) dev->add_error(kErrorSerialProtocol);
  }
  frame_.clear();
  stage_ = Stage::Idle;
}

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

std::string MaestroLine::receive(const std::string& bytes, Clock::time_point now) {
  std::string reply;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b == kStart) {
      // A new frame start also cuts off an unfinished one.
      start_frame();
      continue;
    }
    if (stage_ == Stage::Idle) continue;  // stray byte between frames
    if (b & 0x80) {
      abort_frame();
      continue;
    }
    frame_.push_back(b);
    if (stage_ == Stage::Device) {
      stage_ = Stage::Command;
    } else if (stage_ == Stage::Command) {
      const auto length = command_data_length(b);
      if (!length) {
        abort_frame();
        continue;
      }
      command_ = b;
      data_needed_ = static_cast<size_t>(*length);
      stage_ = Stage::Data;
    } else {
      --data_needed_;
      // Set Multiple Targets learns its length from the count.
      if (command_ == kCmdSetMultipleTargets && frame_.size() == 4) {
        data_needed_ += 2 * static_cast<size_t>(b);
      }
    }
    if (stage_ == Stage::Data && data_needed_ == 0) reply += finish_frame(now);
  }
  return reply;
}

}  // namespace tessivo::sim
