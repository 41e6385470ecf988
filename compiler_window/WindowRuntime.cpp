/*
 * Carries out a script's Maestro statements through one function installed per thread, which is
 * called with the operation's name and a list of integers. For display, each operation also builds
 * its own copy of the frame from the control's state and passes it to on_exchange once the call
 * has returned. Results do not come back from the call itself: the two reading operations pick
 * them up from fields of the state afterwards. The free frame functions only build bytes and send
 * nothing.
 */
#include "compiler_window/WindowRuntime.h"

#include "base/Waits.h"
#include "protocol/PololuFrames.h"

namespace tessivo {
namespace {

// Empty until set_compiler_maestro runs on the same thread; ScriptDebugger::run answers
// Unavailable as long as it is.
MaestroMemberCall& installed_call() {
  thread_local MaestroMemberCall call;
  return call;
}

// The bytes a requested [target_us] for Maestro channel [port] of [device] puts on the line:
// clamped into its servo channel's own range, then into the pulse limits.
protocol::DataBytes target_bytes(const ControlState& state, int16_t port, int16_t device,
                                 int32_t target_us) {
  // May be null; a default ChannelRange is then passed in place of the channel's own limits.
  const ChannelConfig* own = servo_channel_options(state, port, device);
  return protocol::encode_target(
      target_us, state.pulse_min_us, state.pulse_max_us,
      own != nullptr ? protocol::ChannelRange{own->min_us, own->max_us} : protocol::ChannelRange{});
}

std::string number(int64_t value) { return std::to_string(value); }

}  // namespace

void set_compiler_maestro(MaestroMemberCall call) { installed_call() = std::move(call); }

const MaestroMemberCall& compiler_maestro() { return installed_call(); }

std::optional<std::string> target_frame(const ControlState& state, int16_t channel, int16_t device,
                                        int32_t target_us, int16_t term) {
  const protocol::DataBytes bytes = target_bytes(state, channel, device, target_us);
  return protocol::command_frame(state.codes.set_target, channel, device, bytes.low, bytes.high, 6,
                                 term);
}

std::optional<std::string> speed_frame(const ControlState& state, int16_t channel, int16_t device,
                                       int32_t speed, int16_t term) {
  const protocol::DataBytes bytes = protocol::encode_speed(speed);
  return protocol::command_frame(state.codes.set_speed, channel, device, bytes.low, bytes.high, 6,
                                 term);
}

std::optional<std::string> position_frame(const ControlState& state, int16_t channel,
                                          int16_t device, int16_t term) {
  return protocol::command_frame(state.codes.get_position, channel, device, 0, 0, 4, term);
}

std::optional<std::string> script_status_frame(const ControlState& state, int16_t device,
                                               int16_t term) {
  // The request concerns the device as a whole, so 0 fills the place where other commands name a
  // channel.
  return protocol::command_frame(state.codes.get_script_status, 0, device, 0, 0, 3, term);
}

std::optional<std::string> stop_scripts_frame(const ControlState& state, int16_t device,
                                              int16_t term) {
  return protocol::command_frame(state.codes.stop_script, 0, device, 0, 0, 3, term);
}

std::optional<std::string> restart_script_frame(const ControlState& state, int16_t subroutine,
                                                int16_t device, int16_t term) {
  // The subroutine number travels in the place where the servo commands put the channel.
  return protocol::command_frame(state.codes.restart_script, subroutine, device, 0, 0, 4, term);
}

std::optional<std::string> multiple_targets_frame(const ControlState& state, int16_t device,
                                                  int16_t count, int16_t first_channel,
                                                  int16_t term) {
  return protocol::multiple_targets_frame(
      state.codes.set_multiple_targets, device, count, first_channel,
      [&state, device](int16_t port, int k) {
        // Here k indexes the buffer and port names the channel, so each target of the group is
        // clamped by its own channel's range, just as target_frame does for a single one.
        return target_bytes(state, port, device, state.multi_target_buffer[k]);
      },
      term);
}

WindowRuntime::WindowRuntime(ControlState& state, MaestroMemberCall call)
    : state_(state), call_(std::move(call)) {}

// Reached only after call_ has returned. An operation that throws leaves its method earlier and is
// not shown as an exchange.
void WindowRuntime::report(MaestroExchange exchange) {
  if (on_exchange) on_exchange(exchange);
}

void WindowRuntime::maestro_set_target(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                       int16_t term1a) {
  MaestroExchange e;
  // Tells the value the script asked for, while the frame holds the clamped one. With a channel
  // range of 1000 to 2000 and pulse limits at least as wide, a request for 2500 reads "to 2500 us"
  // but is encoded as 2000.
  e.what = "channel " + number(servo_no1a) + " to " + number(data1a) + " us";
  e.frame = target_frame(state_, servo_no1a, devna, data1a, term1a);
  // Noted before the call, so the exchange shows the port as the operation found it.
  e.port_open = state_.port_open;
  call_("maestro_set_target", {int{servo_no1a}, int{devna}, data1a, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::maestro_set_speed(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                      int16_t term1a) {
  MaestroExchange e;
  e.what = "channel " + number(servo_no1a) + " speed " + number(data1a);
  e.frame = speed_frame(state_, servo_no1a, devna, data1a, term1a);
  e.port_open = state_.port_open;
  call_("maestro_set_speed", {int{servo_no1a}, int{devna}, data1a, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::maestro_set_targets(int16_t devna, int16_t target_no1a, int16_t channel_start1a,
                                        int16_t term1a) {
  MaestroExchange e;
  e.what = number(target_no1a) + " targets from channel " + number(channel_start1a);
  e.frame = multiple_targets_frame(state_, devna, target_no1a, channel_start1a, term1a);
  e.port_open = state_.port_open;
  // Arguments go by position, and this operation takes the device first; the others take it
  // second.
  call_("maestro_set_targets", {int{devna}, int{target_no1a}, int{channel_start1a}, int{term1a}});
  report(std::move(e));
}

// Handed out by reference, so what the script stores lands in the same buffer that
// multiple_targets_frame reads.
MultiTargetBuffer& WindowRuntime::multi_target_buffer() { return state_.multi_target_buffer; }

int32_t WindowRuntime::maestro_get_pos(int16_t servo_no1a, int16_t devna, int16_t term1a) {
  MaestroExchange e;
  e.what = "read channel " + number(servo_no1a);
  e.frame = position_frame(state_, servo_no1a, devna, term1a);
  e.port_open = state_.port_open;
  e.expects_reply = true;
  call_("maestro_get_pos", {int{servo_no1a}, int{devna}, 0, int{term1a}});
  // A negative value marks a byte that did not arrive. The reply is filled in only when both are
  // there, low byte first, so 0x70 and 0x17 are shown in that order.
  if (state_.reply_low >= 0 && state_.reply_high >= 0) {
    e.reply =
        std::string{static_cast<char>(state_.reply_low), static_cast<char>(state_.reply_high)};
  }
  // Taken from the state with or without a reply, so the window shows the same number the script
  // receives.
  e.value = state_.last_reading;
  report(std::move(e));
  return state_.last_reading;
}

int32_t WindowRuntime::maestro_get_script(int16_t script_no1a, int16_t devna, int16_t term1a) {
  MaestroExchange e;
  e.what = "script status";
  // script_no1a has no place in this frame; it is passed on to the call only.
  e.frame = script_status_frame(state_, devna, term1a);
  e.port_open = state_.port_open;
  e.expects_reply = true;
  call_("maestro_get_script", {int{script_no1a}, int{devna}, 0, int{term1a}});
  // The status is a single byte, so reply_high is not looked at.
  if (state_.reply_low >= 0) e.reply = std::string(1, static_cast<char>(state_.reply_low));
  e.value = state_.last_script_status;
  report(std::move(e));
  return state_.last_script_status;
}

void WindowRuntime::maestro_restart_scripts(int16_t script_no1, int16_t devna, int16_t term1a) {
  MaestroExchange e;
  e.what = "restart script at " + number(script_no1);
  e.frame = restart_script_frame(state_, script_no1, devna, term1a);
  e.port_open = state_.port_open;
  call_("maestro_restart_scripts", {int{script_no1}, int{devna}, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::maestro_stop_scripts(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                         int16_t term1a) {
  MaestroExchange e;
  e.what = "stop scripts";
  // Only the device and term1a shape the frame; servo_no1a and data1a just go along to the call.
  e.frame = stop_scripts_frame(state_, devna, term1a);
  e.port_open = state_.port_open;
  call_("maestro_stop_scripts", {int{servo_no1a}, int{devna}, data1a, int{term1a}});
  report(std::move(e));
}

void WindowRuntime::waitnow(int32_t valu1) {
  // Told before the wait begins, so the window can show it while the script is waiting.
  if (on_wait) on_wait(valu1);
  wait_unless_stopped(state_, valu1);
}

void WindowRuntime::yield() {
  // Events come first: a Stop handled here sets the engine's stop request on this thread before
  // the script goes on.
  process_pending_events();
  script_stop_wanted(state_);  // a stop asked from a signal meanwhile reaches the engine
}

// The script's time comes from the system, not from compiler_window_clock, so a clock set there
// does not change what a run reads.
LocalDateTime WindowRuntime::local_now() { return system_local_now(); }

}  // namespace tessivo
