#include "api/SimCore.h"

#include <QFile>
#include <cstdio>

#include "base/ControlState.h"
#include "support/EventLoopWait.h"

namespace tessivo::api::testing {

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  return tessivo::testing::run_until(done, timeout_ms);
}

void pump_for(int ms) { tessivo::testing::run_for(ms); }

std::string target_frame(int channel, int us) {
  const int quarters = us * 4;
  char text[32];
  std::snprintf(text, sizeof text, "AA 0C 04 %02X %02X %02X", channel, quarters & 0x7f,
                (quarters >> 7) & 0x7f);
  return text;
}

SimCore::SimCore() {
  if (!dir_.isValid()) {
    failure_ = QStringLiteral("no temporary folder");
    return;
  }
  sim::SimOptions sim_options;
  sim_options.devices = {12};
  sim_options.inputs = {{kSensorChannel, kSensorReading}};
  sim_ = std::make_unique<sim::MaestroSim>(sim_options);
  const std::string device = sim_->start();

  core_ = std::make_unique<ControlCore>();
  control_state().working_folder = dir_.path().toStdString();
  core_->initProperties();  // the defaults a new control starts with, as a host has
  core_->setactivator(core_->activator());
  core_->setSerialDeviceOverride(QString::fromStdString(device));
  core_->setProperty("Password", QString::fromLatin1(kPassword));
  core_->setProperty("TCP_Port", 0);
  core_->setProperty("Enable_Events", true);
  core_->setProperty("Channel5_Type", 2);
  core_->setProperty("Channel6_Type", 1);
  core_->setTiming(QStringLiteral("fast"));
  core_->Open_Com_Port();
  core_->TCP_Listen();  // the stored password is taken as the server starts listening
  sim_->clear_frame_log();
  ok_ = true;
}

SimCore::~SimCore() {
  if (core_) core_->TCP_Close();
  core_.reset();
  if (sim_) sim_->stop();
}

void SimCore::write_file(const QString& name, const QByteArray& bytes) {
  QFile file(dir_.filePath(name));
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

}  // namespace tessivo::api::testing
