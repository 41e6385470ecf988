// The Maestro command layer: Pololu-protocol frames for the control's operations, the
// exchange that sends them and collects replies, and the reply values in ControlState.
//
// One exchange at a time owns the line. An exchange serves the thread's events while it
// collects its reply (compatible timing) or once it is in (fast), so work that would start an
// exchange there looks at exchange_under_way() and waits (the server's poll and its serving
// on arrival, the quiet point the front-ends wait for, the reopening of a lost port). Should
// one start there all the same, it first collects the reply of the one under way for it.
// Before its frame goes out every exchange takes from the line what an earlier one left there:
// the reply of an exchange a stop cut short, and in fast timing whatever else came late.
//
// In fast timing several reads of one device can share one exchange: their frames go out in
// one write and the replies come back in order (maestro_read_ahead); each reading then waits
// for the maestro_get_pos that asks for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ControlState.h"
#include "maestro/SerialLink.h"

namespace tessivo {

class MaestroCommands {
 public:
  MaestroCommands(ControlState& state, SerialLink& link);

  // Told of what the layer put on the line and what it read back, for the control's record of
  // what happened; any of them may be empty. A target is told in quarter-microseconds as its
  // frame carries it, once the frame is on the line; a reading as it arrived (-1: no reply).
  struct Observer {
    std::function<void(int16_t device, int16_t channel, int32_t quarter_us)> target_sent;
    std::function<void(int16_t device, int16_t channel, int32_t value)> position_read;
    std::function<void(int16_t device, int32_t bits)> errors_read;
    std::function<void(int16_t device, int32_t state)> moving_read;
  };
  Observer observer;

  // An exchange is under way: between the start of one and its end, its event serving
  // included. The same as ControlState::exchange_under_way.
  bool exchange_under_way() const { return state_.exchange_under_way; }

  std::string maestro_servo_send(int16_t comand1a, int16_t servo_no1, int16_t devn, int32_t data1,
                                 int32_t data2, int16_t msg_lenm, int16_t term1);
  void maestro_set_target(int16_t servo_no1a, int16_t devna, int32_t data1a, int16_t term1a);
  void maestro_set_speed(int16_t servo_no1a, int16_t devna, int32_t data1a, int16_t term1a);
  // Takes the reading fetched ahead for the channel when it is the next one waiting (see
  // maestro_read_ahead); otherwise asks the device in an exchange of its own.
  void maestro_get_pos(int16_t servo_no1a, int16_t devna, int32_t data1a, int16_t term1a);
  // Fast timing: Get Position of Maestro channels [ports] of device [devn], the frames in one
  // write, the replies read back in order, as one exchange. The readings wait, in that order,
  // for the maestro_get_pos calls of the same channels; one asked out of order forgets them
  // all, and so does any other exchange. A batch that comes back short keeps none: each read then asks on its own, so only
  // a frame the device does not answer reads -1. Nothing is fetched in compatible timing, for
  // fewer than two channels, or for a channel the frame cannot carry.
  void maestro_read_ahead(int16_t devn, const std::vector<int16_t>& ports);
  // Drops the readings fetched ahead that nobody took.
  void forget_read_ahead() { read_ahead_.clear(); }
  void maestro_get_script(int16_t script_no1a, int16_t devna, int32_t data1a, int16_t term1a);
  void maestro_stop_scripts(int16_t servo_no1a, int16_t devna, int32_t data1a, int16_t term1a);
  void maestro_restart_scripts(int16_t script_no1, int16_t devna, int16_t term1a);
  void maestro_set_targets(int16_t devna, int16_t target_no1a, int16_t channel_start1a,
                           int16_t term1a);
  std::string maestro_servo_send_buf(int16_t Command1, int16_t devn, int16_t target_no1,
                                     int16_t channel_start1, int16_t term1);
  void maestro_activator_on(int16_t servo_num1);
  void maestro_activator_off(int16_t servo_num1);
  void maestro_activator_on_master(int16_t servo_num1, int16_t ind1);
  void maestro_activator_off_master(int16_t servo_num1, int16_t ind1);
  static int32_t maestro_calc_actual_value(int32_t low1, int32_t high1);
  void maestro_init_vals();

  // The Maestro's commands beyond the ones above, with the same conventions: a value the
  // frame cannot carry sends nothing, the exchange waits by the timing mode, no reply reads
  // as -1.
  // Set Acceleration of Maestro channel [servo_no] (0..255; 0 is no limit).
  void maestro_set_accel(int16_t servo_no, int16_t devn, int32_t accel, int16_t term);
  // Get Moving State: 1 while a servo of the device still moves under a speed or
  // acceleration limit, 0 when none does, -1 without a reply; also in last_moving_state.
  int32_t maestro_get_moving_state(int16_t devn, int16_t term);
  // Get Errors: the device's error bits, -1 without a reply; also in last_errors. Reading
  // clears the device's error register.
  int32_t maestro_get_errors(int16_t devn, int16_t term);
  // Go Home: every servo and output of the device to its home position.
  void maestro_go_home(int16_t devn, int16_t term);
  // Set Target of 0 to Maestro channel [servo_no]: the board stops the channel's pulses (a
  // servo goes limp). No range or pulse limit applies; told as a target of 0.
  void maestro_pulses_off(int16_t servo_no, int16_t devn, int16_t term);
  // Restart Script at Subroutine with Parameter (subroutine 0..127, parameter 0..16383).
  void maestro_restart_script_with_parameter(int16_t subroutine, int32_t parameter,
                                             int16_t devn, int16_t term);

 private:
  using Clock = std::chrono::steady_clock;

  // The reply an exchange waits for: [expected] bytes, due by [due].
  struct Reply {
    std::string bytes;
    std::size_t expected = 0;
    Clock::time_point due{};
    bool in() const { return bytes.size() >= expected; }
  };
  // One exchange: marks it under way for its lifetime and settles the line for it.
  class Exchange;

  // Reply bytes the command with code [command] answers with (0: it has no reply).
  std::size_t expected_reply_bytes(int16_t command) const;
  // When the reply of [frame_bytes] sent now is due: compatible timing, at the end of the
  // exchange's fixed collection; fast, after the bytes' time on the line plus the margin.
  Clock::time_point reply_due(std::size_t frame_bytes, std::size_t expected) const;
  // Reads into [reply] until it is in, it is overdue or the port is gone; serves no events.
  void collect(Reply& reply);
  // Before a frame goes out: collects the reply of [below] (an exchange under way that this
  // one started inside) for it, waits for and drops what a cut-short exchange is still owed,
  // and in fast timing drops whatever else has come.
  void settle_line(Reply* below);
  // Fast timing's exchange: sends [frame], and collects [reply]'s expected bytes or gives up
  // when they are overdue.
  std::string fast_exchange(const std::optional<std::string>& frame, Reply& reply);
  // Whether the line may hold bytes no exchange collected, that the next one has to take
  // first: after a reply that came short or long, a compatible exchange (which reads only at
  // its fixed moments), an exchange a stop cut short, and a port opened since.
  bool line_may_hold_late_bytes() const;
  // The line holds nothing unread after the exchange that just collected [reply] (exactly).
  void note_line_state(const Reply& reply);

  // A reading fetched ahead: the two reply bytes of Get Position of [channel] of [device].
  struct ReadingAhead {
    int16_t device;
    int16_t channel;
    std::string bytes;
  };

  ControlState& state_;
  SerialLink& link_;
  // The replies of the exchanges under way, the innermost last (one, but for an exchange
  // started inside another's event serving).
  std::deque<Reply> replies_;
  // What a cut-short exchange's reply still owes the line (expected 0: nothing).
  Reply owed_;
  // The readings of the last maestro_read_ahead not yet taken, the next one first.
  std::deque<ReadingAhead> read_ahead_;
  // The link's open count at which the line was last known to hold nothing unread; nullopt
  // while it may hold late bytes.
  std::optional<uint32_t> clean_since_open_;
};

}  // namespace tessivo
