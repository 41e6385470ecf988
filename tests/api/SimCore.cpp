/*
 * Builds the emulated control core the API tests share, with helpers that serve its events and
 * spell expected frames. The constructor configures the core before its port opens, then starts
 * the TCP server. An exception is kept as text, so callers check ok() before using core() or
 * sim().
 */
#include "api/SimCore.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <exception>

#include "support/EventLoopWait.h"

namespace tessivo::api::testing {

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  return tessivo::testing::run_until(done, timeout_ms);
}

void pump_for(int ms) { tessivo::testing::run_for(ms); }

std::string target_frame(int channel, int us) {
  // Targets travel in quarter microseconds, low seven bits first: 1500 us gives 6000, sent as 70
  // 2E.
  const int quarters = us * 4;
  char text[32];
  std::snprintf(text, sizeof text, "AA 0C 04 %02X %02X %02X", channel, quarters & 0x7f,
                (quarters >> 7) & 0x7f);
  return text;
}

SimCore::SimCore() {
  tessivo::testing::CoreSetup setup;
  setup.readings = {{12, kSensorChannel, kSensorReading}};
  setup.before_open = [](ControlCore& core) {
    core.initProperties();  // the defaults a new control starts with, as a host has
    core.setactivator(core.activator());
    core.setPassword(QString::fromLatin1(kPassword));
    core.setTCP_Port(0);
    core.setEnable_Events(true);
    // Property names count channels from one, so Channel5 is wire channel 4.
    core.setChannel5_Type(kChannelSensor);
    core.setChannel6_Type(kChannelSwitch);
  };
  try {
    base_ = std::make_unique<tessivo::testing::CoreOnEmulator>(setup);
    core().TCP_Listen();  // the stored password is taken as the server starts listening
  } catch (const std::exception& e) {
    failure_ = QString::fromLocal8Bit(e.what());
    return;
  }
  // Frames logged during setup are dropped, so they don't mix with a test's own.
  sim().clear_frame_log();
  ok_ = true;
}

SimCore::~SimCore() {
  // base_ stays null if building it threw.
  if (base_) core().TCP_Close();
}

void SimCore::write_file(const QString& name, const QByteArray& bytes) {
  QFile file(QDir(folder()).filePath(name));
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

}  // namespace tessivo::api::testing
