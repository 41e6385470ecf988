// Pololu command codes of the Maestro commands the control sends.
#pragma once

#include <cstdint>

namespace tessivo {

struct MaestroCodes {
  int16_t set_target = 0;
  int16_t set_speed = 0;
  int16_t get_position = 0;
  int16_t set_multiple_targets = 0;
  int16_t stop_script = 0;
  int16_t restart_script = 0;
  int16_t get_script_status = 0;
  int16_t set_acceleration = 0;
  int16_t get_moving_state = 0;
  int16_t get_errors = 0;
  int16_t go_home = 0;
  int16_t restart_script_with_parameter = 0;
};

// Loads the command codes; they never change afterwards.
inline void maestro_init_vals(MaestroCodes& codes) {
  codes.set_target = 0x04;
  codes.set_speed = 0x07;
  codes.get_position = 0x10;
  codes.set_multiple_targets = 0x1F;
  codes.stop_script = 0x24;
  codes.restart_script = 0x27;
  codes.get_script_status = 0x2E;
  codes.set_acceleration = 0x09;
  codes.get_moving_state = 0x13;
  codes.get_errors = 0x21;
  codes.go_home = 0x22;
  codes.restart_script_with_parameter = 0x28;
}

}  // namespace tessivo
