#include "maestro/MaestroCommands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/Waits.h"
#include "protocol/PololuFrames.h"

namespace tessivo {

namespace {
constexpr int kExchangeReads = 10;
constexpr int32_t kExchangeReadGapMs = 20;
constexpr int32_t kMultiTargetWaitMs = 50;

int32_t byte_at(const std::string& reply, size_t index) {
  return static_cast<uint8_t>(reply[index]);
}

int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The bytes a requested [target_us] for Maestro channel [port] of [device] puts on the line:
// clamped into its servo channel's own range, then into the pulse limits.
protocol::DataBytes target_bytes(const ControlState& state, int16_t port, int16_t device,
                                 int32_t target_us) {
  const ChannelConfig* own = servo_channel_options(state, port, device);
  return protocol::encode_target(
      target_us, state.pulse_min_us, state.pulse_max_us,
      own != nullptr ? protocol::ChannelRange{own->min_us, own->max_us} : protocol::ChannelRange{});
}
}  // namespace

class MaestroCommands::Exchange {
 public:
  explicit Exchange(MaestroCommands& layer)
      : layer_(layer), was_under_way_(layer.state_.exchange_under_way) {
    layer.state_.exchange_under_way = true;
    // Readings fetched ahead are older than what this exchange does on the line.
    layer.read_ahead_.clear();
    layer.settle_line(layer.replies_.empty() ? nullptr : &layer.replies_.back());
    reply_ = &layer.replies_.emplace_back();
  }
  ~Exchange() {
    layer_.replies_.pop_back();
    layer_.state_.exchange_under_way = was_under_way_;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Reply& reply() { return *reply_; }

 private:
  MaestroCommands& layer_;
  bool was_under_way_;
  Reply* reply_ = nullptr;
};

MaestroCommands::MaestroCommands(ControlState& state, SerialLink& link)
    : state_(state), link_(link) {}

void MaestroCommands::maestro_init_vals() { tessivo::maestro_init_vals(state_.codes); }

std::string MaestroCommands::maestro_servo_send(int16_t comand1a, int16_t servo_no1, int16_t devn,
                                                int32_t data1, int32_t data2, int16_t msg_lenm,
                                                int16_t term1) {
  // No other frame length exists, and a value outside one byte is never sent: nothing is.
  const std::optional<std::string> frame =
      protocol::command_frame(comand1a, servo_no1, devn, data1, data2, msg_lenm, term1);
  Exchange exchange(*this);
  Reply& reply = exchange.reply();
  if (state_.timing == TimingMode::Fast) {
    reply.expected = expected_reply_bytes(comand1a);
    return fast_exchange(frame, reply);
  }
  // Compatible timing reads only at the collection's fixed moments: bytes may come after.
  clean_since_open_.reset();
  if (frame) {
    link_.MscommOutput(*frame);
    // No line, no reply to wait for.
    if (!state_.port_open) return {};
    reply.expected = expected_reply_bytes(comand1a);
    reply.due = reply_due(frame->size(), reply.expected);
  }

  for (int i = 0; i < kExchangeReads; ++i) {
    // A script asked to stop does not wait out the collection; what its reply still owes
    // the line is taken by the next exchange.
    if (script_stop_wanted(state_)) {
      if (frame && !reply.in()) owed_ = {{}, reply.expected - reply.bytes.size(), reply.due};
      break;
    }
    waitnow(kExchangeReadGapMs);
    reply.bytes += link_.MSComm1Input(0);
    process_pending_events();
    if (frame && !state_.port_open) break;  // the line went: nothing more comes
  }
  // A frame that was not sent has no reply; what arrived was late bytes of an earlier
  // exchange and is dropped, as every exchange empties the receive buffer.
  if (!frame) return {};
  return reply.bytes;
}

std::size_t MaestroCommands::expected_reply_bytes(int16_t command) const {
  const MaestroCodes& codes = state_.codes;
  if (codes.get_position != 0 && command == codes.get_position) return 2;
  if (codes.get_script_status != 0 && command == codes.get_script_status) return 1;
  if (codes.get_moving_state != 0 && command == codes.get_moving_state) return 1;
  if (codes.get_errors != 0 && command == codes.get_errors) return 2;
  return 0;
}

MaestroCommands::Clock::time_point MaestroCommands::reply_due(std::size_t frame_bytes,
                                                              std::size_t expected) const {
  if (state_.timing == TimingMode::Compatible)
    return Clock::now() + std::chrono::milliseconds(kExchangeReads * kExchangeReadGapMs);
  const double budget_ms = static_cast<double>(frame_bytes + expected) * link_.byte_time_ms() +
                           state_.fast_reply_margin_ms;
  return Clock::now() + std::chrono::microseconds(std::llround(budget_ms * 1000));
}

void MaestroCommands::collect(Reply& reply) {
  // Waits before each read: the bytes come after the frame, and a wait ends at once when
  // they are there. Once overdue, what has come is still taken.
  while (!reply.in() && state_.port_open) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(reply.due - Clock::now());
    const bool more = left.count() > 0 && link_.wait_for_input(static_cast<int>(left.count()));
    reply.bytes += link_.MSComm1Input(0);
    if (!more && !reply.in()) {
      if (left.count() <= 0 || !state_.port_open) break;
    }
  }
}

void MaestroCommands::settle_line(Reply* below) {
  // Started inside another exchange's event serving: its reply is its own.
  if (below != nullptr) collect(*below);
  if (owed_.expected > 0) {
    collect(owed_);
    owed_ = {};
  }
  // Bytes that came after an earlier exchange ended belong to no one: drop them, so that
  // no reply is taken by the wrong exchange. After exchanges that each took exactly their
  // reply nothing is owed, and there is nothing to look for.
  if (state_.timing == TimingMode::Fast && line_may_hold_late_bytes()) {
    // A look that finds late bytes looks again next time: more of them may still come.
    if (link_.MSComm1Input(0).empty() && state_.port_open) clean_since_open_ = link_.opens();
  }
}

bool MaestroCommands::line_may_hold_late_bytes() const {
  return clean_since_open_ != link_.opens();
}

void MaestroCommands::note_line_state(const Reply& reply) {
  if (reply.bytes.size() != reply.expected || !state_.port_open) clean_since_open_.reset();
}

std::string MaestroCommands::fast_exchange(const std::optional<std::string>& frame, Reply& reply) {
  if (frame) {
    link_.MscommOutput(*frame);
    if (reply.expected > 0 && state_.port_open) {
      reply.due = reply_due(frame->size(), reply.expected);
      collect(reply);
      note_line_state(reply);
      // Anything past the expected reply is no reply of this command.
      if (reply.bytes.size() > reply.expected) reply.bytes.resize(reply.expected);
    }
  }
  // A running script lets events run after each exchange: its stop and the window's work
  // arrive there. Anything else returns to its event loop soon enough, and its reply leaves
  // before the next arrivals are read.
  if (!state_.engine.engine_idle) process_pending_events();
  return frame ? reply.bytes : std::string();
}

void MaestroCommands::maestro_set_target(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                         int16_t term1a) {
  const protocol::DataBytes bytes = target_bytes(state_, servo_no1a, devna, data1a);
  maestro_servo_send(state_.codes.set_target, servo_no1a, devna, bytes.low, bytes.high, 6, term1a);
  // Told only for a frame that went out: one the values fit, on an open port.
  if (state_.port_open && observer.target_sent &&
      protocol::command_frame(state_.codes.set_target, servo_no1a, devna, bytes.low, bytes.high, 6,
                              term1a))
    observer.target_sent(devna, servo_no1a, bytes.low + bytes.high * 128);
}

void MaestroCommands::maestro_pulses_off(int16_t servo_no, int16_t devn, int16_t term) {
  maestro_servo_send(state_.codes.set_target, servo_no, devn, 0, 0, 6, term);
  if (state_.port_open && observer.target_sent &&
      protocol::command_frame(state_.codes.set_target, servo_no, devn, 0, 0, 6, term))
    observer.target_sent(devn, servo_no, 0);
}

void MaestroCommands::maestro_set_speed(int16_t servo_no1a, int16_t devna, int32_t data1a,
                                        int16_t term1a) {
  const protocol::DataBytes bytes = protocol::encode_speed(data1a);
  maestro_servo_send(state_.codes.set_speed, servo_no1a, devna, bytes.low, bytes.high, 6, term1a);
}

void MaestroCommands::maestro_get_pos(int16_t servo_no1a, int16_t devna, int32_t /*data1a*/,
                                      int16_t term1a) {
  std::string reply;
  if (!read_ahead_.empty() && read_ahead_.front().device == devna &&
      read_ahead_.front().channel == servo_no1a && term1a == 0) {
    reply = std::move(read_ahead_.front().bytes);
    read_ahead_.pop_front();
  } else {
    read_ahead_.clear();
    reply = maestro_servo_send(state_.codes.get_position, servo_no1a, devna, 0, 0, 4, term1a);
  }
  if (reply.size() >= 2) {
    state_.reply_low = byte_at(reply, 0);
    state_.reply_high = byte_at(reply, 1);
  } else {
    state_.reply_low = -1;
    state_.reply_high = -1;
  }
  state_.last_reading = maestro_calc_actual_value(state_.reply_low, state_.reply_high);
  if (observer.position_read) observer.position_read(devna, servo_no1a, state_.last_reading);
}

void MaestroCommands::maestro_read_ahead(int16_t devn, const std::vector<int16_t>& ports) {
  read_ahead_.clear();
  if (state_.timing != TimingMode::Fast || ports.size() < 2) return;
  constexpr std::size_t kReplyBytes = 2;
  std::string frames;
  for (const int16_t port : ports) {
    const std::optional<std::string> frame =
        protocol::command_frame(state_.codes.get_position, port, devn, 0, 0, 4, 0);
    if (!frame) return;
    frames += *frame;
  }
  Exchange exchange(*this);
  Reply& reply = exchange.reply();
  reply.expected = kReplyBytes * ports.size();
  fast_exchange(frames, reply);
  // Short, there is no telling which frame went unanswered.
  if (!reply.in()) return;
  for (std::size_t k = 0; k < ports.size(); ++k)
    read_ahead_.push_back({devn, ports[k], reply.bytes.substr(k * kReplyBytes, kReplyBytes)});
}

void MaestroCommands::maestro_get_script(int16_t /*script_no1a*/, int16_t devna, int32_t /*data1a*/,
                                         int16_t term1a) {
  const std::string reply =
      maestro_servo_send(state_.codes.get_script_status, 0, devna, 0, 0, 3, term1a);
  state_.reply_low = reply.empty() ? -1 : byte_at(reply, 0);
  state_.reply_high = 0;
  state_.last_script_status = maestro_calc_actual_value(state_.reply_low, state_.reply_high);
}

void MaestroCommands::maestro_stop_scripts(int16_t /*servo_no1a*/, int16_t devna,
                                           int32_t /*data1a*/, int16_t term1a) {
  maestro_servo_send(state_.codes.stop_script, 0, devna, 0, 0, 3, term1a);
}

void MaestroCommands::maestro_restart_scripts(int16_t script_no1, int16_t devna, int16_t term1a) {
  maestro_servo_send(state_.codes.restart_script, script_no1, devna, 0, 0, 4, term1a);
}

void MaestroCommands::maestro_set_targets(int16_t devna, int16_t target_no1a,
                                          int16_t channel_start1a, int16_t term1a) {
  maestro_servo_send_buf(state_.codes.set_multiple_targets, devna, target_no1a, channel_start1a,
                         term1a);
}

std::string MaestroCommands::maestro_servo_send_buf(int16_t Command1, int16_t devn,
                                                    int16_t target_no1, int16_t channel_start1,
                                                    int16_t term1) {
  // The count must name entries 1..24 of the buffer; any other count sends nothing.
  const std::optional<std::string> frame = protocol::multiple_targets_frame(
      Command1, devn, target_no1, channel_start1,
      [this, devn](int16_t port, int k) {
        return target_bytes(state_, port, devn, state_.multi_target_buffer[k]);
      },
      term1);
  const bool fast = state_.timing == TimingMode::Fast;
  const Exchange exchange(*this);  // the command has no reply
  if (!fast) clean_since_open_.reset();
  if (frame) {
    link_.MscommOutput(*frame);
    // Each channel's target as the frame carries it, after the five bytes that head it.
    if (state_.port_open && observer.target_sent) {
      for (int k = 1; k <= target_no1; ++k) {
        const std::size_t at = 5 + 2 * static_cast<std::size_t>(k - 1);
        observer.target_sent(devn, static_cast<int16_t>(channel_start1 + k - 1),
                             byte_at(*frame, at) + byte_at(*frame, at + 1) * 128);
      }
    }
  }
  // The command has no reply: in fast timing it is done once its bytes are on the line, and
  // without a line at once.
  if (fast || (frame && !state_.port_open)) return {};
  wait_unless_stopped(state_, kMultiTargetWaitMs);
  std::string late = link_.MSComm1Input(0);
  if (!frame) return {};
  return late;
}

void MaestroCommands::maestro_activator_on(int16_t servo_num1) {
  maestro_set_target(servo_num1, state_.current_device, saturate(int64_t{state_.activator_us} * 2),
                     0);
}

void MaestroCommands::maestro_activator_off(int16_t servo_num1) {
  maestro_set_target(servo_num1, state_.current_device, saturate(int64_t{state_.activator_us} + 1),
                     0);
}

// [ind1] is the request type that asked for the switch; it does not change the frame.
void MaestroCommands::maestro_activator_on_master(int16_t servo_num1, int16_t /*ind1*/) {
  maestro_activator_on(servo_num1);
}

void MaestroCommands::maestro_activator_off_master(int16_t servo_num1, int16_t /*ind1*/) {
  maestro_activator_off(servo_num1);
}

void MaestroCommands::maestro_set_accel(int16_t servo_no, int16_t devn, int32_t accel,
                                        int16_t term) {
  if (accel < 0 || accel > 255) return;  // the Maestro's acceleration is one byte's worth
  const protocol::DataBytes bytes = protocol::split_7bit(accel);
  maestro_servo_send(state_.codes.set_acceleration, servo_no, devn, bytes.low, bytes.high, 6,
                     term);
}

int32_t MaestroCommands::maestro_get_moving_state(int16_t devn, int16_t term) {
  const std::string reply =
      maestro_servo_send(state_.codes.get_moving_state, 0, devn, 0, 0, 3, term);
  state_.last_moving_state = reply.empty() ? -1 : byte_at(reply, 0);
  if (observer.moving_read) observer.moving_read(devn, state_.last_moving_state);
  return state_.last_moving_state;
}

int32_t MaestroCommands::maestro_get_errors(int16_t devn, int16_t term) {
  const std::string reply = maestro_servo_send(state_.codes.get_errors, 0, devn, 0, 0, 3, term);
  state_.last_errors =
      reply.size() >= 2 ? maestro_calc_actual_value(byte_at(reply, 0), byte_at(reply, 1)) : -1;
  if (observer.errors_read) observer.errors_read(devn, state_.last_errors);
  return state_.last_errors;
}

void MaestroCommands::maestro_go_home(int16_t devn, int16_t term) {
  maestro_servo_send(state_.codes.go_home, 0, devn, 0, 0, 3, term);
}

void MaestroCommands::maestro_restart_script_with_parameter(int16_t subroutine,
                                                            int32_t parameter, int16_t devn,
                                                            int16_t term) {
  if (subroutine < 0 || subroutine > 127 || parameter < 0 || parameter > 16383) return;
  const protocol::DataBytes bytes = protocol::split_7bit(parameter);
  maestro_servo_send(state_.codes.restart_script_with_parameter, subroutine, devn, bytes.low,
                     bytes.high, 6, term);
}

int32_t MaestroCommands::maestro_calc_actual_value(int32_t low1, int32_t high1) {
  return protocol::calc_actual_value(low1, high1);
}

}  // namespace tessivo
