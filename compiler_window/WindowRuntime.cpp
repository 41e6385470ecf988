#include "compiler_window/WindowRuntime.h"

#include <algorithm>
#include <initializer_list>

#include "base/Waits.h"

namespace tessivo {
namespace {

constexpr uint8_t kPololuStart = 0xAA;

MaestroMemberCall& installed_call() {
  thread_local MaestroMemberCall call;
  return call;
}

std::string terminator(int16_t term) {
  if (term == 0) return {};
  if (term == 1) return "\r";
  return "\r\n";
}

// The bytes in order, or nothing when one of them does not fit a byte.
std::optional<std::string> frame_of(std::initializer_list<int64_t> bytes, int16_t term = 0) {
  std::string frame;
  for (const int64_t value : bytes) {
    if (value < 0 || value > 255) return std::nullopt;
    frame.push_back(static_cast<char>(static_cast<uint8_t>(value)));
  }
  return frame + terminator(term);
}

// The target in quarter-microseconds after the clamps of the Maestro layer: the range of the
// servo channel that is Maestro channel [port] of [device], then the pulse limits.
int32_t target_quarters(const ControlState& state, int16_t port, int16_t device,
                        int32_t target_us) {
  int64_t us = target_us;
  for (int n = 0; n < kChannels; ++n) {
    const ChannelEntry& entry = state.channel_table[n];
    const ChannelConfig& options = state.channel_options[n];
    if (entry.Type != kTypeServo || entry.Port != port || entry.Dev != device) continue;
    if (options.min_us > 0 && options.max_us >= options.min_us) {
      us = std::clamp<int64_t>(us, options.min_us, options.max_us);
    }
    break;
  }
  int64_t quarters = us * 4;
  quarters = std::min<int64_t>(quarters, int64_t{state.pulse_max_us} * 4);
  quarters = std::max<int64_t>(quarters, int64_t{state.pulse_min_us} * 4);
  return static_cast<int32_t>(std::clamp<int64_t>(quarters, INT32_MIN, INT32_MAX));
}

int32_t low7(int32_t value) { return value & 0x7F; }
int32_t high7(int32_t value) { return (value / 128) & 0x7F; }

std::string number(int64_t value) { return std::to_string(value); }

}  // namespace

void set_compiler_maestro(MaestroMemberCall call) { installed_call() = std::move(call); }

const MaestroMemberCall& compiler_maestro() { return installed_call(); }

std::optional<std::string> target_frame(const ControlState& state, int16_t channel, int16_t device,
                                        int32_t target_us) {
  const int32_t quarters = target_quarters(state, channel, device, target_us);
  return frame_of(
      {kPololuStart, device, state.codes.set_target, channel, low7(quarters), high7(quarters)});
}

std::optional<std::string> speed_frame(const ControlState& state, int16_t channel, int16_t device,
                                       int32_t speed) {
  return frame_of(
      {kPololuStart, device, state.codes.set_speed, channel, low7(speed), high7(speed)});
}

std::optional<std::string> position_frame(const ControlState& state, int16_t channel,
                                          int16_t device) {
  return frame_of({kPololuStart, device, state.codes.get_position, channel});
}

std::optional<std::string> script_status_frame(const ControlState& state, int16_t device) {
  return frame_of({kPololuStart, device, state.codes.get_script_status});
}

std::optional<std::string> stop_scripts_frame(const ControlState& state, int16_t device) {
  return frame_of({kPololuStart, device, state.codes.stop_script});
}

std::optional<std::string> restart_script_frame(const ControlState& state, int16_t subroutine,
                                                int16_t device) {
  return frame_of({kPololuStart, device, state.codes.restart_script, subroutine});
}

std::optional<std::string> multiple_targets_frame(const ControlState& state, int16_t device,
                                                  int16_t count, int16_t first_channel) {
  if (count < 1 || count > kMaxMultiTargets) return std::nullopt;
  std::optional<std::string> frame =
      frame_of({kPololuStart, device, state.codes.set_multiple_targets, count, first_channel});
  if (!frame) return frame;
  for (int k = 1; k <= count; ++k) {
    const auto port = static_cast<int16_t>(first_channel + k - 1);
    const int32_t quarters = target_quarters(state, port, device, state.multi_target_buffer[k]);
    frame->push_back(static_cast<char>(low7(quarters)));
    frame->push_back(static_cast<char>(high7(quarters)));
  }
  return frame;
}

std::string hex_text(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

WindowRuntime::WindowRuntime(ControlState& state, MaestroMemberCall call)
    : state_(state), call_(std::move(call)) {}

void WindowRuntime::report(MaestroExchange exchange) {
  if (on_exchange) on_exchange(exchange);
}

void WindowRuntime::maestro_set_target(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                       int16_t term1a) {
  MaestroExchange e;
  e.what = "channel " + number(servo_no1a) + " to " + number(data1a) + " us";
  e.frame = target_frame(state_, servo_no1a, devna, data1a);
  if (e.frame) *e.frame += terminator(term1a);
  e.port_open = state_.port_open;
  call_("maestro_set_target", {int{servo_no1a}, int{devna}, data1a, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::maestro_set_speed(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                      int16_t term1a) {
  MaestroExchange e;
  e.what = "channel " + number(servo_no1a) + " speed " + number(data1a);
  e.frame = speed_frame(state_, servo_no1a, devna, data1a);
  if (e.frame) *e.frame += terminator(term1a);
  e.port_open = state_.port_open;
  call_("maestro_set_speed", {int{servo_no1a}, int{devna}, data1a, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::maestro_set_targets(int16_t devna, int16_t target_no1a, int16_t channel_start1a,
                                        int16_t term1a) {
  MaestroExchange e;
  e.what = number(target_no1a) + " targets from channel " + number(channel_start1a);
  e.frame = multiple_targets_frame(state_, devna, target_no1a, channel_start1a);
  if (e.frame) *e.frame += terminator(term1a);
  e.port_open = state_.port_open;
  call_("maestro_set_targets", {int{devna}, int{target_no1a}, int{channel_start1a}, int{term1a}});
  report(std::move(e));
}

MultiTargetBuffer& WindowRuntime::multi_target_buffer() { return state_.multi_target_buffer; }

int32_t WindowRuntime::maestro_get_pos(int16_t servo_no1a, int16_t devna, int16_t term1a) {
  MaestroExchange e;
  e.what = "read channel " + number(servo_no1a);
  e.frame = position_frame(state_, servo_no1a, devna);
  if (e.frame) *e.frame += terminator(term1a);
  e.port_open = state_.port_open;
  e.expects_reply = true;
  call_("maestro_get_pos", {int{servo_no1a}, int{devna}, 0, int{term1a}});
  if (state_.reply_low >= 0 && state_.reply_high >= 0) {
    e.reply =
        std::string{static_cast<char>(state_.reply_low), static_cast<char>(state_.reply_high)};
  }
  e.value = state_.last_reading;
  report(std::move(e));
  return state_.last_reading;
}

int32_t WindowRuntime::maestro_get_script(int16_t script_no1a, int16_t devna, int16_t term1a) {
  MaestroExchange e;
  e.what = "script status";
  e.frame = script_status_frame(state_, devna);
  if (e.frame) *e.frame += terminator(term1a);
  e.port_open = state_.port_open;
  e.expects_reply = true;
  call_("maestro_get_script", {int{script_no1a}, int{devna}, 0, int{term1a}});
  if (state_.reply_low >= 0) e.reply = std::string(1, static_cast<char>(state_.reply_low));
  e.value = state_.last_script_status;
  report(std::move(e));
  return state_.last_script_status;
}

void WindowRuntime::maestro_restart_scripts(int16_t script_no1, int16_t devna, int16_t term1a) {
  MaestroExchange e;
  e.what = "restart script at " + number(script_no1);
  e.frame = restart_script_frame(state_, script_no1, devna);
  if (e.frame) *e.frame += terminator(term1a);
  e.port_open = state_.port_open;
  call_("maestro_restart_scripts", {int{script_no1}, int{devna}, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::maestro_stop_scripts(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                         int16_t term1a) {
  MaestroExchange e;
  e.what = "stop scripts";
  e.frame = stop_scripts_frame(state_, devna);
  if (e.frame) *e.frame += terminator(term1a);
  e.port_open = state_.port_open;
  call_("maestro_stop_scripts", {int{servo_no1a}, int{devna}, data1a, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::waitnow(int32_t valu1) {
  if (on_wait) on_wait(valu1);
  wait_unless_stopped(state_, valu1);
}

void WindowRuntime::yield() {
  process_pending_events();
  script_stop_wanted(state_);  // a stop asked from a signal meanwhile reaches the engine
}

LocalDateTime WindowRuntime::local_now() { return system_local_now(); }

}  // namespace tessivo
