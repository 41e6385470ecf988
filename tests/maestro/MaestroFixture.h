// A control state, properties, serial link and command layer over the fake port, for tests.
#pragma once

#include <memory>
#include <string>

#include "base/ControlProperties.h"
#include "base/ControlState.h"
#include "support/FakeSerialPort.h"
#include "maestro/MaestroCommands.h"
#include "maestro/SerialLink.h"

namespace tessivo::testing {

inline std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}

// The state is per thread and outlives a test: give the fields this layer uses their start
// values, as a fresh thread would have them.
inline void reset_maestro_state(ControlState& state) {
  run_creation_step(state);
  state.current_device = 0;
  state.activator_us = 0;
  state.reply_low = state.reply_high = 0;
  state.last_reading = state.last_script_status = 0;
  state.multi_target_buffer.fill(0);
}

struct FakeMaestro {
  FakeMaestro() { reset_maestro_state(state); }

  ControlState& state = control_state();
  ControlProperties properties{state};
  std::unique_ptr<FakeSerialPort> owned = std::make_unique<FakeSerialPort>();
  FakeSerialPort& fake = *owned;
  SerialLink link{state, properties, std::move(owned)};
  MaestroCommands commands{state, link};
};

}  // namespace tessivo::testing
