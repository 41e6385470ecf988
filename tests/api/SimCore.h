// The control core the API's tests and the front-ends' tests run against: the tests' core on the
// Maestro emulator (support/CoreOnEmulator.h) set up as a host sets one up, its TCP server
// listening with a password, and the channels the tests name.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "sim/MaestroSim.h"
#include "support/CoreOnEmulator.h"
#include "tessivo/ControlCore.h"

namespace tessivo::api::testing {

inline constexpr int kWaitMs = 15000;  // generous: a slow machine, a busy line
inline constexpr const char* kPassword = "Secret";
// The channels the core is given: wire channel 4 a sensor the emulator reads as 512, wire
// channel 5 a switch, the others servos, all on device 12.
inline constexpr int kSensorChannel = 4;
inline constexpr int kSwitchChannel = 5;
inline constexpr int kSensorReading = 512;

// Runs the thread's events in a real event loop until [done] holds or [timeout_ms] passed.
bool pump_until(const std::function<bool()>& done, int timeout_ms = kWaitMs);
void pump_for(int ms);

// The frame the emulator logs for a Set Target of [channel] to [us] on device 12.
std::string target_frame(int channel, int us);

class SimCore {
 public:
  // The core in fast timing, its port open, its TCP server listening on a free port with the
  // password kPassword and Enable_Events set.
  SimCore();
  ~SimCore();
  SimCore(const SimCore&) = delete;
  SimCore& operator=(const SimCore&) = delete;

  bool ok() const { return ok_; }
  const QString& failure() const { return failure_; }
  ControlCore& core() { return base_->core(); }
  sim::MaestroSim& sim() { return base_->sim(); }
  QString folder() const { return base_->folder(); }
  void write_file(const QString& name, const QByteArray& bytes);

 private:
  std::unique_ptr<tessivo::testing::CoreOnEmulator> base_;
  bool ok_ = false;
  QString failure_;
};

}  // namespace tessivo::api::testing
