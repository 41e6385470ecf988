// A control core on the Maestro emulator (a real pseudo-terminal) in the test process, set up
// as a host sets one up, with a working folder of its own: what the API's tests and the front-
// ends' tests run against.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>

#include "sim/MaestroSim.h"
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
  ControlCore& core() { return *core_; }
  sim::MaestroSim& sim() { return *sim_; }
  QString folder() const { return dir_.path(); }
  void write_file(const QString& name, const QByteArray& bytes);

 private:
  QTemporaryDir dir_;
  std::unique_ptr<sim::MaestroSim> sim_;
  std::unique_ptr<ControlCore> core_;
  bool ok_ = false;
  QString failure_;
};

}  // namespace tessivo::api::testing
