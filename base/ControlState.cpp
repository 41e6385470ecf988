/*
 * Gives each thread one ControlState and resets its working fields when a control is created.
 * Controls on the same thread share that instance, so creating another one resets these fields for
 * the earlier ones too. Fields the step does not name, such as timing and channel_options, keep
 * their values.
 */
#include "base/ControlState.h"

#include <filesystem>
#include <system_error>

namespace tessivo {

ControlState& control_state() {
  thread_local ControlState state;
  return state;
}

void init_free_connect(ControlState& state) {
  for (ClientSlot& slot : state.client_slots) slot.in_use = false;
}

const ChannelConfig* servo_channel_options(const ControlState& state, int16_t port,
                                           int16_t device) {
  // Stops at 24 because channel_options has no entries for the rest of the larger table.
  for (int n = 0; n < kChannels; ++n) {
    const ChannelEntry& entry = state.channel_table[n];
    if (entry.Type == kTypeServo && entry.Port == port && entry.Dev == device) {
      return &state.channel_options[n];
    }
  }
  return nullptr;
}

void run_creation_step(ControlState& state) {
  init_free_connect(state);

  state.max_users = kMaxUsers;
  state.slot_cursor = 1;
  state.work_buffer.clear();
  state.request_valid = false;
  state.xlistn1 = 0;
  state.data_ln = 0;
  state.data_typ1 = 0;
  state.client_index = 0;
  state.data_str1.clear();
  state.engine.engine_idle = true;
  state.engine.stop_requested = false;
  state.port_open = false;

  std::error_code error;
  // With an error code the call reports failure instead of throwing; the folder is then empty.
  std::filesystem::path cwd = std::filesystem::current_path(error);
  state.working_folder = error ? std::string() : cwd.string();

  maestro_init_vals(state.codes);

  state.logged_in_count = 0;
  for (int i = 0; i < state.max_users; ++i) {
    state.client_slots[i].active = false;
    state.client_slots[i].awaiting_password = true;
  }

  state.main_timer_started = false;
  state.slot_cursor = 1;
  state.pulse_max_us = 2400;
  state.pulse_min_us = 100;

  // Entries 0 to 11 get the port equal to their index; later entries are left as they are.
  for (int i = 0; i < kPresetChannels; ++i) {
    state.channel_table[i] = ChannelEntry{static_cast<int16_t>(i), kTypeServo, 0, 0, kDefaultDevice};
    state.switch_state[i] = 0;
  }
}

}  // namespace tessivo
