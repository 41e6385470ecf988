// The control's channel-level operations over the Maestro command layer: a target, a switch,
// a reading and the on-board scripts of an entry of the channel table. One home for each,
// whoever asks: a client's request, the control core's own methods for front-ends. Each runs
// with the entry's device as the current device and puts it back afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/ControlState.h"
#include "maestro/MaestroCommands.h"

namespace tessivo {

class ChannelOperations {
 public:
  ChannelOperations(ControlState& state, MaestroCommands& maestro);

  // Sends [us] as the target of [entry]'s Maestro channel (its range, then the pulse limits,
  // clamp it).
  void set_target(int16_t entry, int32_t us);
  // Stops the pulses of [entry]'s Maestro channel (a target of 0).
  void set_pulses_off(int16_t entry);
  // Turns [entry]'s switch output on or off and keeps its state.
  void set_switch(int16_t entry, bool on);
  // Reads [entry]'s Maestro channel (-1 without a reply), hands the reading to [answer] when
  // one is given, then keeps it in the sensor log when [entry] is a sensor.
  int32_t read(int16_t entry, const std::function<void(int32_t)>& answer = {});
  // Whether a request of [action] (a wire action below kActionDirectMove) on [entry] reads it
  // (read above: a Get Position of its device) rather than setting it: a position request on
  // a servo, any of them on a sensor, none on a switch.
  bool reads(int16_t entry, int16_t action) const;
  // Fast timing: fetches the readings of [entries] (all on one device) in one exchange, for
  // the reads of the same entries that follow in the same order; each read still answers,
  // logs and tells as above. See MaestroCommands::maestro_read_ahead.
  void read_ahead(const std::vector<int16_t>& entries);
  // Drops readings fetched ahead that no read took.
  void forget_read_ahead() { maestro_.forget_read_ahead(); }
  // Restarts on-board script [script] of [entry]'s device, stopping the device's scripts first
  // when its status says none runs.
  void restart_internal_script(int16_t entry, int16_t script);
  void stop_internal_scripts(int16_t entry);

  // The entry an operation works on now, -1 between operations.
  int16_t current_entry() const { return current_entry_; }

  // Keeps one sensor reading (channel, value) in the sensor log.
  std::function<void(int16_t channel, int32_t value)> log_sensor;

  // The entry's device as the current device, and the entry as the current one, for the
  // scope's lifetime (a request that compiles a script for the entry's device uses one).
  class EntryScope;

 private:

  ControlState& state_;
  MaestroCommands& maestro_;
  int16_t current_entry_ = -1;
};

}  // namespace tessivo
