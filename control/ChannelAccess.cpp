// The control core's channel-level access and the Maestro's own commands: what front-ends
// call instead of building wire requests or quarter-microseconds themselves.
#include <array>

#include "base/ControlError.h"
#include "control/ControlCoreImpl.h"
#include "tessivo/ControlCore.h"

namespace tessivo {

namespace {

constexpr int kMaxDevice = 127;

// The names front-ends see for the channels and their types are the control's own.
static_assert(kChannelCount == kChannels && kChannelServo == kTypeServo &&
              kChannelSwitch == kTypeSwitch && kChannelSensor == kTypeSensor);

const char* type_name(int16_t type) {
  switch (type) {
    case kTypeServo:
      return "a servo";
    case kTypeSwitch:
      return "a switch output";
    case kTypeSensor:
      return "a sensor";
    default:
      return "of no known type";
  }
}

void check_range(const char* what, int value, int low, int high) {
  if (value < low || value > high)
    throw ControlError(std::string(what) + " " + std::to_string(value) + " is outside " +
                       std::to_string(low) + ".." + std::to_string(high));
}

}  // namespace

const ChannelEntry& ControlCore::Impl::channel_of_type(int channel, int16_t type,
                                                       const char* member) const {
  if (channel < 0 || channel >= kChannels)
    throw ControlError(std::string(member) + ": channel " + std::to_string(channel) +
                       " is outside 0.." + std::to_string(kChannels - 1));
  const ChannelEntry& entry = state.channel_table[channel];
  if (entry.Type != type)
    throw ControlError(std::string(member) + ": channel " + std::to_string(channel) + " is " +
                       type_name(entry.Type) + ", not " + type_name(type));
  return entry;
}

void ControlCore::Impl::send_channel_motion_limits(int channel) {
  const ChannelEntry& entry = state.channel_table[channel];
  const ChannelConfig& config = state.channel_options[channel];
  if (entry.Type != kTypeServo) return;
  if (config.speed >= 0) maestro.maestro_set_speed(entry.Port, entry.Dev, config.speed, 0);
  if (config.acceleration >= 0)
    maestro.maestro_set_accel(entry.Port, entry.Dev, config.acceleration, 0);
}

void ControlCore::Impl::send_all_motion_limits() {
  if (!state.port_open) return;
  for (int n = 0; n < kChannels; ++n) send_channel_motion_limits(n);
}

void ControlCore::moveChannel(int channel, int us) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeServo, "moveChannel");
  d->maestro.maestro_set_target(c.Port, c.Dev, us, 0);
}

double ControlCore::channelPosition(int channel) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeServo, "channelPosition");
  d->maestro.maestro_get_pos(c.Port, c.Dev, 0, 0);
  const int32_t quarters = d->state.last_reading;
  return quarters < 0 ? -1.0 : quarters / 4.0;
}

int ControlCore::sensorValue(int channel) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeSensor, "sensorValue");
  d->maestro.maestro_get_pos(c.Port, c.Dev, 0, 0);
  return d->state.last_reading;
}

void ControlCore::setSwitch(int channel, bool on) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeSwitch, "setSwitch");
  // Switches go out on the channel's device, as the request interpreter sends them.
  struct DeviceRestore {
    int16_t& device;
    int16_t saved;
    ~DeviceRestore() { device = saved; }
  } restore{d->state.current_device, d->state.current_device};
  d->state.current_device = c.Dev;
  if (on)
    d->maestro.maestro_activator_on(c.Port);
  else
    d->maestro.maestro_activator_off(c.Port);
  d->state.switch_state[channel] = on ? 1 : 0;
  d->state.channel_table[channel].state = d->state.switch_state[channel];
}

void ControlCore::setChannelSpeed(int channel, int speed) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeServo, "setChannelSpeed");
  check_range("setChannelSpeed: speed", speed, 0, kMaxSpeed);
  d->maestro.maestro_set_speed(c.Port, c.Dev, speed, 0);
}

void ControlCore::setChannelAcceleration(int channel, int acceleration) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeServo, "setChannelAcceleration");
  check_range("setChannelAcceleration: acceleration", acceleration, 0, kMaxAcceleration);
  d->maestro.maestro_set_accel(c.Port, c.Dev, acceleration, 0);
}

int ControlCore::movingState(int device) {
  check_range("movingState: device", device, 0, kMaxDevice);
  return d->maestro.maestro_get_moving_state(static_cast<int16_t>(device), 0);
}

int ControlCore::maestroErrors(int device) {
  check_range("maestroErrors: device", device, 0, kMaxDevice);
  return d->maestro.maestro_get_errors(static_cast<int16_t>(device), 0);
}

QStringList ControlCore::maestroErrorNames(int bits) {
  static const std::array<const char*, 9> kNames = {
      "serial signal error", "serial overrun error",    "serial buffer full",
      "serial CRC error",    "serial protocol error",   "serial timeout error",
      "script stack error",  "script call stack error", "script program counter error"};
  QStringList names;
  if (bits < 0) return names;
  for (std::size_t bit = 0; bit < kNames.size(); ++bit)
    if ((bits >> bit) & 1) names << QString::fromLatin1(kNames[bit]);
  for (int bit = static_cast<int>(kNames.size()); bit < 16; ++bit)
    if ((bits >> bit) & 1) names << QStringLiteral("error bit %1").arg(bit);
  return names;
}

void ControlCore::goHome(int device) {
  check_range("goHome: device", device, 0, kMaxDevice);
  d->maestro.maestro_go_home(static_cast<int16_t>(device), 0);
}

void ControlCore::homeChannels() {
  for (int n = 0; n < kChannels; ++n) {
    const ChannelEntry& c = d->state.channel_table[n];
    const int16_t home = d->state.channel_options[n].home_us;
    if (c.Type == kTypeServo && home > 0) d->maestro.maestro_set_target(c.Port, c.Dev, home, 0);
  }
}

void ControlCore::restartScriptWithParameter(int device, int subroutine, int parameter) {
  check_range("restartScriptWithParameter: device", device, 0, kMaxDevice);
  check_range("restartScriptWithParameter: subroutine", subroutine, 0, 127);
  check_range("restartScriptWithParameter: parameter", parameter, 0, 16383);
  d->maestro.maestro_restart_script_with_parameter(static_cast<int16_t>(subroutine), parameter,
                                                   static_cast<int16_t>(device), 0);
}

ChannelOptions ControlCore::channelOptions(int channel) const {
  check_range("channelOptions: channel", channel, 0, kChannels - 1);
  const ChannelConfig& c = d->state.channel_options[channel];
  return {QString::fromStdString(c.name), c.min_us, c.max_us, c.home_us, c.speed, c.acceleration};
}

void ControlCore::setChannelOptions(int channel, const ChannelOptions& options) {
  check_range("setChannelOptions: channel", channel, 0, kChannels - 1);
  const bool ranged = options.min_us != 0 || options.max_us != 0;
  if (ranged) {
    check_range("setChannelOptions: min_us", options.min_us, 1, 32767);
    check_range("setChannelOptions: max_us", options.max_us, options.min_us, 32767);
  }
  if (options.home_us != 0) check_range("setChannelOptions: home_us", options.home_us, 1, 32767);
  if (options.speed != -1) check_range("setChannelOptions: speed", options.speed, 0, kMaxSpeed);
  if (options.acceleration != -1)
    check_range("setChannelOptions: acceleration", options.acceleration, 0, kMaxAcceleration);
  ChannelConfig& c = d->state.channel_options[channel];
  c.name = options.name.toStdString();
  c.min_us = static_cast<int16_t>(options.min_us);
  c.max_us = static_cast<int16_t>(options.max_us);
  c.home_us = static_cast<int16_t>(options.home_us);
  c.speed = options.speed;
  c.acceleration = options.acceleration;
  if (d->state.port_open) d->send_channel_motion_limits(channel);
}

}  // namespace tessivo
