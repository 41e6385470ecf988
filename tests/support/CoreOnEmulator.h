// A control core on the Maestro emulator on a real pseudo-terminal, for tests: its timing and
// channel types set, its working folder in a temporary dir, its serial device the emulator's
// terminal and (unless told otherwise) the port open. Make it before the parts that read the
// thread's control state: a core's creation sets that state afresh. Throws std::runtime_error
// (or sim::SimError) when a step fails, so a test fails there. Needs the control core: link
// tessivo or tessivo_core beside tessivo_test_support.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ControlState.h"
#include "support/Emulator.h"
#include "tessivo/ControlCore.h"

namespace tessivo::testing {

// The type (kChannelServo, kChannelSwitch, kChannelSensor) of wire channel [channel], that is
// of property Channel<channel + 1>_Type.
struct ChannelType {
  int channel;
  int type;
};

struct CoreSetup {
  // The emulator's controllers and what their inputs read.
  std::vector<int> devices{12};
  std::vector<Reading> readings{};
  // "fast": exchanges end as soon as the reply is in; "compatible" keeps the fixed waits.
  QString timing = QStringLiteral("fast");
  std::vector<ChannelType> channel_types{};
  // Further settings of the core, made after those above and before the port opens.
  std::function<void(ControlCore&)> before_open{};
  // false: the port stays closed until the test calls open().
  bool open_port = true;
};

class CoreOnEmulator {
 public:
  explicit CoreOnEmulator(const CoreSetup& setup = {})
      : emulator_({setup.devices, setup.readings}), core_(std::make_unique<ControlCore>()) {
    if (!dir_.isValid() || !QDir(dir_.path()).mkdir(QStringLiteral("work")))
      throw std::runtime_error("no temporary working folder");
    control_state().working_folder = folder().toStdString();
    try {
      core_->setTiming(setup.timing);
      for (const ChannelType& c : setup.channel_types) {
        const QByteArray name = "Channel" + QByteArray::number(c.channel + 1) + "_Type";
        if (!core_->setProperty(name.constData(), c.type))
          throw std::runtime_error("no property " + name.toStdString());
      }
      if (setup.before_open) setup.before_open(*core_);
      core_->setSerialDeviceOverride(QString::fromStdString(emulator_.device()));
      if (setup.open_port) open();
    } catch (...) {
      core_->setTiming(QStringLiteral("compatible"));
      throw;
    }
  }
  ~CoreOnEmulator() {
    // The timing mode is the thread's and outlives the core: the next core starts in the
    // default one.
    core_->setTiming(QStringLiteral("compatible"));
    core_.reset();
  }
  CoreOnEmulator(const CoreOnEmulator&) = delete;
  CoreOnEmulator& operator=(const CoreOnEmulator&) = delete;

  ControlCore& core() { return *core_; }
  sim::MaestroSim& sim() { return emulator_.sim(); }
  // The emulator's terminal.
  const std::string& device() const { return emulator_.device(); }
  // The working folder, and the temporary dir that holds it: a file there is outside it.
  QString folder() const { return dir_.filePath(QStringLiteral("work")); }
  QString outside_folder() const { return dir_.path(); }

  // Opens the port to the emulator; throws when it does not open.
  void open() {
    core_->Open_Com_Port();
    if (!control_state().port_open)
      throw std::runtime_error("the port to the emulator did not open: " +
                               core_->Com_Connected().toStdString());
  }

 private:
  QTemporaryDir dir_;
  Emulator emulator_;
  std::unique_ptr<ControlCore> core_;
};

}  // namespace tessivo::testing
