// The control core's channel-level access and the Maestro's own commands: what front-ends
// call instead of building wire requests or quarter-microseconds themselves.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/ControlError.h"
#include "base/QuietPoint.h"
#include "control/ControlCoreImpl.h"
#include "protocol/WireFormat.h"
#include "tessivo/ControlCore.h"

namespace tessivo {

namespace {

// Highest device number the checks below accept. The range is inclusive, so 127 passes and 128
// throws.
constexpr int kMaxDevice = 127;

// The names front-ends see for the channels and their types are the control's own.
static_assert(kChannelCount == kChannels && kChannelServo == kTypeServo &&
              kChannelSwitch == kTypeSwitch && kChannelSensor == kTypeSensor);

// Gives the phrase, article included, that channel_of_type splices into its message, as in
// "channel 3 (Channel4) is a sensor, not a servo". The default covers a table entry whose Type is
// none of the three.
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

// Both ends count as inside: a speed equal to the limit passes, one more throws. The member's name
// goes to ControlError as its own argument, so that refusalReason can give a front-end the reason
// without it.
void check_range(const char* member, const char* what, int value, int low, int high) {
  if (value < low || value > high)
    throw ControlError(member, std::string(what) + " " + std::to_string(value) + " is outside " +
                                   std::to_string(low) + ".." + std::to_string(high));
}

}  // namespace

// The bounds check has to come first, since the channel indexes the table right after it. The
// result is a reference into channel_table, not a copy, so it shows whatever the table holds when
// it is read. The message gives both numberings: channel 0 is Channel1.
const ChannelEntry& ControlCore::Impl::channel_of_type(int channel, int16_t type,
                                                       const char* member) const {
  if (channel < 0 || channel >= kChannels)
    throw ControlError(member, "channel " + std::to_string(channel) + " is outside 0.." +
                                   std::to_string(kChannels - 1));
  const ChannelEntry& entry = state.channel_table[channel];
  if (entry.Type != type)
    throw ControlError(member, "channel " + std::to_string(channel) + " (Channel" +
                                   std::to_string(channel + 1) + ") is " + type_name(entry.Type) +
                                   ", not " + type_name(type));
  return entry;
}

// Does no bounds check of its own; callers pass 0..kChannels - 1. Channels that are not servos are
// passed over quietly, which lets send_all_motion_limits run over the whole table.
void ControlCore::Impl::send_channel_motion_limits(int channel) {
  const ChannelEntry& entry = state.channel_table[channel];
  const ChannelConfig& config = state.channel_options[channel];
  if (entry.Type != kTypeServo) return;
  // Zero is a real value and is sent. Only a negative one, such as the -1 that setChannelOptions
  // accepts, means the option is not set and sends nothing.
  if (config.speed >= 0) maestro.maestro_set_speed(entry.Port, entry.Dev, config.speed, 0);
  if (config.acceleration >= 0)
    maestro.maestro_set_accel(entry.Port, entry.Dev, config.acceleration, 0);
}

// A closed port is no error here, so Open_Com_Port can call this without asking whether the
// opening worked.
void ControlCore::Impl::send_all_motion_limits() {
  if (!state.port_open) return;
  for (int n = 0; n < kChannels; ++n) send_channel_motion_limits(n);
}

// The port is looked at first, so with the port closed and a script running the caller gets
// PortNotOpenError. Callers check the channel and its values before this, and so a wrong argument
// is reported even while the port is closed.
void ControlCore::Impl::check_may_operate(const char* member) const {
  if (!control.portOpen())
    throw PortNotOpenError(member, "the serial port is not open (" +
                                       props.fields.Com_Connected + ")");
  if (!state.engine.engine_idle) throw ScriptRunningError(member, "a script is running");
}

// Starts from what() and replaces it with the bare reason() when the exception is one of the
// control's own types. The pointer belongs to the exception, so the text is copied into the
// QString before returning.
QString refusalReason(const std::exception& e) {
  const char* reason = e.what();
  if (const auto* control = dynamic_cast<const ControlError*>(&e)) reason = control->reason();
  if (const auto* port = dynamic_cast<const PortNotOpenError*>(&e)) reason = port->reason();
  if (const auto* script = dynamic_cast<const ScriptRunningError*>(&e)) reason = script->reason();
  return QString::fromLocal8Bit(reason);
}

// The bare word for a type, where type_name gives a phrase for error messages. It takes an int so
// that the result of channelType() can be passed straight in.
const char* channelTypeName(int type) {
  switch (type) {
    case kChannelServo:
      return "servo";
    case kChannelSwitch:
      return "switch";
    case kChannelSensor:
      return "sensor";
    default:
      return "unknown";
  }
}

// Answers from the table for a channel of whatever type, with no line traffic, so it also works
// while the port is closed or a script runs.
int ControlCore::channelType(int channel) const {
  check_range("channelType", "channel", channel, 0, kChannels - 1);
  return d->state.channel_table[channel].Type;
}

int ControlCore::channelDevice(int channel) const {
  check_range("channelDevice", "channel", channel, 0, kChannels - 1);
  return d->state.channel_table[channel].Dev;
}

int ControlCore::channelPort(int channel) const {
  check_range("channelPort", "channel", channel, 0, kChannels - 1);
  return d->state.channel_table[channel].Port;
}

// Reads the state kept in the table and asks the Maestro nothing; a nonzero state counts as on.
bool ControlCore::switchOn(int channel) const {
  check_range("switchOn", "channel", channel, 0, kChannels - 1);
  return d->state.channel_table[channel].state != 0;
}

bool ControlCore::portOpen() const { return d->link.is_open(); }

// Both must hold: the thread is at a quiet point and the engine has no script under way.
bool ControlCore::quiet() const {
  return QuietPoint::here() && d->state.engine.engine_idle;
}

// A slot counts only once its client is past the password and has a request pending; a connection
// that still owes its password is not counted.
bool ControlCore::clientRequestWaiting() const {
  return std::any_of(d->state.client_slots.begin(), d->state.client_slots.end(),
                     [](const ClientSlot& slot) {
                       return slot.active && !slot.awaiting_password && slot.pending;
                     });
}

// Nothing is recorded or told here: last_target and the TargetSet event come from the target_sent
// observer that observe_line installs.
void ControlCore::moveChannel(int channel, int us) {
  d->channel_of_type(channel, kTypeServo, "moveChannel");
  d->check_may_operate("moveChannel");
  d->channels.set_target(static_cast<int16_t>(channel), us);
}

double ControlCore::channelPosition(int channel) {
  d->channel_of_type(channel, kTypeServo, "channelPosition");
  d->check_may_operate("channelPosition");
  const int32_t quarters = d->channels.read(static_cast<int16_t>(channel));
  // The reading is in quarter-microseconds: 6001 gives 1500.25. A negative reading means no
  // position and must not be divided, or -1 would come back as -0.25.
  return quarters < 0 ? -1.0 : quarters / 4.0;
}

// Returns the reading as it comes, without the division by four that channelPosition does, because
// a sensor's value is no pulse width.
int ControlCore::sensorValue(int channel) {
  d->channel_of_type(channel, kTypeSensor, "sensorValue");
  d->check_may_operate("sensorValue");
  return d->channels.read(static_cast<int16_t>(channel));
}

// Returns how many channels from the front of the list were handed to read_ahead, or 0 when none
// were. Unlike the single reads it never throws for a closed port, a running script or a bad
// channel; those just give a shorter count or 0.
int ControlCore::readAhead(const std::vector<int>& channels) {
  if (d->state.timing != TimingMode::Fast || !portOpen() || !d->state.engine.engine_idle)
    return 0;
  std::vector<int16_t> entries;
  // The loop breaks at the first channel that does not fit instead of skipping it, so the count
  // always describes a prefix. For channels 0, 1, 5 and 2 with 5 on another device, the result is
  // 2 and channel 2 is not looked at.
  for (const int channel : channels) {
    if (channel < 0 || channel >= kChannelCount) break;
    const auto entry = static_cast<int16_t>(channel);
    if (!d->channels.reads(entry, protocol::kActionPosition)) break;
    if (!entries.empty() &&
        d->state.channel_table[entry].Dev != d->state.channel_table[entries.front()].Dev)
      break;
    entries.push_back(entry);
  }
  // A single channel is left to its ordinary read, so the result is either 0 or at least 2.
  if (entries.size() < 2) return 0;
  d->channels.read_ahead(entries);
  return static_cast<int>(entries.size());
}

void ControlCore::forgetReadAhead() { d->channels.forget_read_ahead(); }

// Tells its event itself, because the target_sent observer looks for servo channels only and drops
// a switch's target. The event comes after set_switch, so a call that throws tells nothing.
void ControlCore::setSwitch(int channel, bool on) {
  d->channel_of_type(channel, kTypeSwitch, "setSwitch");
  d->check_may_operate("setSwitch");
  d->channels.set_switch(static_cast<int16_t>(channel), on);
  ControlEvent event;
  event.kind = ControlEvent::Kind::SwitchSet;
  event.channel = channel;
  event.device = d->state.channel_table[channel].Dev;
  event.value = on ? 1 : 0;
  d->tell(event);
}

// The speed goes to the Maestro only and is not stored in channel_options. When the port is opened
// again, send_all_motion_limits sends the options' speed, not this one.
void ControlCore::setChannelSpeed(int channel, int speed) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeServo, "setChannelSpeed");
  check_range("setChannelSpeed", "speed", speed, 0, kMaxSpeed);
  d->check_may_operate("setChannelSpeed");
  d->maestro.maestro_set_speed(c.Port, c.Dev, speed, 0);
}

// As with setChannelSpeed, the options keep their own acceleration, and that is the one sent when
// the port opens again.
void ControlCore::setChannelAcceleration(int channel, int acceleration) {
  const ChannelEntry& c = d->channel_of_type(channel, kTypeServo, "setChannelAcceleration");
  check_range("setChannelAcceleration", "acceleration", acceleration, 0, kMaxAcceleration);
  d->check_may_operate("setChannelAcceleration");
  d->maestro.maestro_set_accel(c.Port, c.Dev, acceleration, 0);
}

// Asks about a whole device, so it takes a device number and not a channel.
int ControlCore::movingState(int device) {
  check_range("movingState", "device", device, 0, kMaxDevice);
  d->check_may_operate("movingState");
  return d->maestro.maestro_get_moving_state(static_cast<int16_t>(device), 0);
}

int ControlCore::maestroErrors(int device) {
  check_range("maestroErrors", "device", device, 0, kMaxDevice);
  d->check_may_operate("maestroErrors");
  return d->maestro.maestro_get_errors(static_cast<int16_t>(device), 0);
}

// Turns the error bits into texts, lowest bit first: 17 has bits 0 and 4 set and gives "serial
// signal error" and "serial protocol error". A negative value gives an empty list, since its sign
// bits would otherwise read as errors.
QStringList ControlCore::maestroErrorNames(int bits) {
  // The index of a name is its bit number, so the order must not change.
  static const std::array<const char*, 9> kNames = {
      "serial signal error", "serial overrun error",    "serial buffer full",
      "serial CRC error",    "serial protocol error",   "serial timeout error",
      "script stack error",  "script call stack error", "script program counter error"};
  QStringList names;
  if (bits < 0) return names;
  for (std::size_t bit = 0; bit < kNames.size(); ++bit)
    if ((bits >> bit) & 1) names << QString::fromLatin1(kNames[bit]);
  // Bits 9 to 15 have no name and are shown by number, so 512 gives "error bit 9" and is not lost.
  for (int bit = static_cast<int>(kNames.size()); bit < 16; ++bit)
    if ((bits >> bit) & 1) names << QStringLiteral("error bit %1").arg(bit);
  return names;
}

// One command for the whole device, whereas homeChannels sends each channel the home position from
// its own options.
void ControlCore::goHome(int device) {
  check_range("goHome", "device", device, 0, kMaxDevice);
  d->check_may_operate("goHome");
  d->maestro.maestro_go_home(static_cast<int16_t>(device), 0);
}

// Sends one target after another in channel order. Servos whose home_us is 0 have no home position
// and stay where they are.
void ControlCore::homeChannels() {
  d->check_may_operate("homeChannels");
  for (int n = 0; n < kChannels; ++n) {
    const ChannelEntry& c = d->state.channel_table[n];
    const int16_t home = d->state.channel_options[n].home_us;
    if (c.Type == kTypeServo && home > 0) d->channels.set_target(static_cast<int16_t>(n), home);
  }
}

// Needs no open port, since it returns what the target_sent observer stored. It is -1 until a
// target goes out and 0 after a target of 0.
double ControlCore::lastTarget(int channel) const {
  d->channel_of_type(channel, kTypeServo, "lastTarget");
  return d->last_target[static_cast<std::size_t>(channel)];
}

// Keeps the last target that was not 0. After a target of 1500 and then one of 0, lastTarget gives
// 0 and this still gives 1500.
double ControlCore::lastPulseTarget(int channel) const {
  d->channel_of_type(channel, kTypeServo, "lastPulseTarget");
  return d->last_pulse_target[static_cast<std::size_t>(channel)];
}

// Refuses while a script runs; stopAll is the call that ends the script first.
void ControlCore::pulsesOff(int channel) {
  d->channel_of_type(channel, kTypeServo, "pulsesOff");
  d->check_may_operate("pulsesOff");
  d->channels.set_pulses_off(static_cast<int16_t>(channel));
}

// Asks the script to stop first, then has the pulses turned off at once or, if a script or
// exchange is still under way, from the timer. The result can therefore come back before the
// pulses are off. Its list names each servo channel, even those that share one output.
ControlCore::StopAll ControlCore::stopAll() {
  StopAll result;
  result.script_stopped = stopScript();
  if (!portOpen()) return result;
  for (int n = 0; n < kChannels; ++n)
    if (d->state.channel_table[n].Type == kTypeServo) result.channels.push_back(n);
  // Told as the work of whoever asked, also when the pulses go off after the script's end.
  d->all_off_origin = d->state.origin;
  // Must be set before the call below, which returns at once when nothing is pending.
  d->all_off_pending = true;
  d->all_pulses_off_when_free();
  return result;
}

// Called by stopAll and then by its own timer until the line is free. Sending earlier would put
// frames into the middle of another exchange.
void ControlCore::Impl::all_pulses_off_when_free() {
  if (!all_off_pending) return;
  // A stopped script ends before its next statement, an exchange at its reply: soon.
  constexpr int kBusyRetryMs = 2;
  if (!state.engine.engine_idle || state.exchange_under_way) {
    all_off_timer.start(kBusyRetryMs);
    return;
  }
  // Cleared before the first frame goes out, so another call during the sending does nothing
  // unless stopAll has asked again.
  all_off_pending = false;
  // The port may have closed during the wait. The request is then dropped and not kept for the
  // next opening.
  if (!link.is_open()) return;
  const OriginScope origin(state, all_off_origin.kind, all_off_origin.sender);
  // Once for each Maestro output: channels that name the same one share its pulses.
  std::vector<std::pair<int16_t, int16_t>> done;
  for (int n = 0; n < kChannels; ++n) {
    const ChannelEntry& c = state.channel_table[n];
    if (c.Type != kTypeServo) continue;
    // If channels 2 and 7 both name device 12, port 3, channel 2 sends the command and channel 7
    // is passed over.
    const std::pair<int16_t, int16_t> output{c.Dev, c.Port};
    if (std::find(done.begin(), done.end(), output) != done.end()) continue;
    done.push_back(output);
    channels.set_pulses_off(static_cast<int16_t>(n));
  }
}

// The Maestro layer takes the subroutine first and the device third, so the arguments change
// places on the way down.
void ControlCore::restartScriptWithParameter(int device, int subroutine, int parameter) {
  check_range("restartScriptWithParameter", "device", device, 0, kMaxDevice);
  check_range("restartScriptWithParameter", "subroutine", subroutine, 0, 127);
  check_range("restartScriptWithParameter", "parameter", parameter, 0, 16383);
  d->check_may_operate("restartScriptWithParameter");
  d->maestro.maestro_restart_script_with_parameter(static_cast<int16_t>(subroutine), parameter,
                                                   static_cast<int16_t>(device), 0);
}

// Returns a copy. The name is converted as UTF-8 both here and in setChannelOptions, unlike the
// Latin-1 texts elsewhere in the control.
ChannelOptions ControlCore::channelOptions(int channel) const {
  check_range("channelOptions", "channel", channel, 0, kChannels - 1);
  const ChannelConfig& c = d->state.channel_options[channel];
  return {QString::fromStdString(c.name), c.min_us, c.max_us, c.home_us, c.speed, c.acceleration};
}

// Every check comes before the first assignment, so a refused call leaves the channel's options as
// they were.
void ControlCore::setChannelOptions(int channel, const ChannelOptions& options) {
  check_range("setChannelOptions", "channel", channel, 0, kChannels - 1);
  // Both limits at 0 mean no range. Once either is set, both must be valid: 1000 with 0 throws,
  // because 0 is outside 1000..32767, while equal limits pass.
  const bool ranged = options.min_us != 0 || options.max_us != 0;
  if (ranged) {
    check_range("setChannelOptions", "min_us", options.min_us, 1, 32767);
    check_range("setChannelOptions", "max_us", options.max_us, options.min_us, 32767);
  }
  if (options.home_us != 0) check_range("setChannelOptions", "home_us", options.home_us, 1, 32767);
  // Here -1 stands for not set and skips the check; other negative values are refused.
  if (options.speed != -1) check_range("setChannelOptions", "speed", options.speed, 0, kMaxSpeed);
  if (options.acceleration != -1)
    check_range("setChannelOptions", "acceleration", options.acceleration, 0, kMaxAcceleration);
  ChannelConfig& c = d->state.channel_options[channel];
  c.name = options.name.toStdString();
  // The narrowing casts lose nothing, as the checks above hold these values to 0..32767.
  c.min_us = static_cast<int16_t>(options.min_us);
  c.max_us = static_cast<int16_t>(options.max_us);
  c.home_us = static_cast<int16_t>(options.home_us);
  c.speed = options.speed;
  c.acceleration = options.acceleration;
  // With the port closed the options are only stored; the next opening sends them.
  if (d->state.port_open) d->send_channel_motion_limits(channel);
}

}  // namespace tessivo
