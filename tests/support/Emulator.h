// The Maestro emulator on a real pseudo-terminal, for tests: it serves from construction to
// destruction, with the controllers and input readings it was given, and a client opens
// device() as it would open a real Maestro. Throws sim::SimError when the terminal cannot be
// had (a test fails there).
#pragma once

#include <string>
#include <vector>

#include "sim/MaestroSim.h"

namespace tessivo::testing {

// What input [channel] of controller [device] reads.
struct Reading {
  int device;
  int channel;
  int value;
};

struct EmulatorSetup {
  std::vector<int> devices{12};
  std::vector<Reading> readings{};
};

class Emulator {
 public:
  explicit Emulator(const EmulatorSetup& setup = {}) : sim_(options(setup)) {
    device_ = sim_.start();
    for (const Reading& r : setup.readings) sim_.set_input(r.device, r.channel, r.value);
  }
  ~Emulator() { sim_.stop(); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  sim::MaestroSim& sim() { return sim_; }
  // The terminal's device path.
  const std::string& device() const { return device_; }

 private:
  static sim::SimOptions options(const EmulatorSetup& setup) {
    sim::SimOptions options;
    options.devices = setup.devices;
    return options;
  }

  sim::MaestroSim sim_;
  std::string device_;
};

}  // namespace tessivo::testing
