/*
 * Carries out operations on channel table entries by looking up the entry's port and device and
 * issuing the matching Maestro command. The methods that send commands open an EntryScope first,
 * which makes the entry's device current and restores the previous device and entry on return or
 * exception. Results come back through the shared ControlState, so they are picked up right after
 * the command that produces them.
 */
#include "maestro/ChannelOperations.h"
#include "maestro/ChannelOperationsScope.h"
#include "protocol/WireFormat.h"

namespace tessivo {

ChannelOperations::ChannelOperations(ControlState& state, MaestroCommands& maestro)
    : state_(state), maestro_(maestro) {}

void ChannelOperations::set_target(int16_t entry, int32_t us) {
  const EntryScope scope(*this, entry);
  const ChannelEntry& c = state_.channel_table[entry];
  maestro_.maestro_set_target(c.Port, c.Dev, us, 0);
}

void ChannelOperations::set_pulses_off(int16_t entry) {
  const EntryScope scope(*this, entry);
  const ChannelEntry& c = state_.channel_table[entry];
  maestro_.maestro_pulses_off(c.Port, c.Dev, 0);
}

void ChannelOperations::set_switch(int16_t entry, bool on) {
  // The activator calls below take no device, so the scope must already have made the entry's
  // device current.
  const EntryScope scope(*this, entry);
  ChannelEntry& c = state_.channel_table[entry];
  // The switch goes out on the entry's device through the activator's pulse widths.
  if (on)
    maestro_.maestro_activator_on(c.Port);
  else
    maestro_.maestro_activator_off(c.Port);
  // Entries from kSwitchStates up have no slot in switch_state, so their state is kept in the
  // channel entry alone.
  if (entry < kSwitchStates) {
    state_.switch_state[entry] = on ? 1 : 0;
    c.state = state_.switch_state[entry];
  } else {
    c.state = on ? 1 : 0;
  }
}

int32_t ChannelOperations::read(int16_t entry, const std::function<void(int32_t)>& answer) {
  const EntryScope scope(*this, entry);
  const ChannelEntry& c = state_.channel_table[entry];
  maestro_.maestro_get_pos(c.Port, c.Dev, 0, 0);
  // Copied before the callback runs, so a nested read that changes last_reading cannot alter the
  // value logged or returned.
  const int32_t value = state_.last_reading;
  if (answer) answer(value);
  if (c.Type == kTypeSensor && log_sensor) log_sensor(entry, value);
  return value;
}

bool ChannelOperations::reads(int16_t entry, int16_t action) const {
  if (action >= protocol::kActionDirectMove) return false;
  const ChannelEntry& c = state_.channel_table[entry];
  if (c.Type == kTypeSwitch) return false;
  // Switches are already excluded, so a servo reads only for a position request and other types
  // read for any remaining action.
  return action == protocol::kActionPosition || c.Type != kTypeServo;
}

void ChannelOperations::read_ahead(const std::vector<int16_t>& entries) {
  // Must come before the front() calls, which are undefined on an empty vector.
  if (entries.empty()) return;
  const EntryScope scope(*this, entries.front());
  std::vector<int16_t> ports;
  ports.reserve(entries.size());
  for (const int16_t entry : entries) ports.push_back(state_.channel_table[entry].Port);
  maestro_.maestro_read_ahead(state_.channel_table[entries.front()].Dev, ports);
}

void ChannelOperations::restart_internal_script(int16_t entry, int16_t script) {
  const EntryScope scope(*this, entry);
  const int16_t device = state_.channel_table[entry].Dev;
  // Queried first because the test below relies on last_script_status in the shared state.
  maestro_.maestro_get_script(script, device, 0, 0);
  if (state_.last_script_status == 0) maestro_.maestro_stop_scripts(0, device, 0, 0);
  maestro_.maestro_restart_scripts(script, device, 0);
}

void ChannelOperations::stop_internal_scripts(int16_t entry) {
  const EntryScope scope(*this, entry);
  maestro_.maestro_stop_scripts(0, state_.channel_table[entry].Dev, 0, 0);
}

}  // namespace tessivo
