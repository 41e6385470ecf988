#include "HostSession.h"

#include <unistd.h>

#include <QFileInfo>
#include <QSettings>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/EchoOff.h"
#include "base/ControlError.h"
#include "base/ControlState.h"
#include "base/PropertyBag.h"
#include "sim/MaestroSim.h"

namespace tessivo::host {

namespace {

// A new configuration file holds only its section: every property is at its default.
bool create_default_configuration(const std::string& path, std::string& error) {
  std::ofstream file(path);
  file << "; tessivo-host configuration: keys are RobotControl property names.\n"
          "; Values left out take their defaults. Set the password with --set-password.\n"
          "[RobotControl]\n";
  file.close();
  if (!file) {
    error = "cannot create configuration file " + path;
    return false;
  }
  return true;
}

bool readable(const std::string& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read configuration file " + path;
    return false;
  }
  return true;
}

constexpr int kSimulatedSensorReading = 512;

// The device the control opens: the override, or port N through the device template.
QString serial_device(const ControlCore& c) {
  if (!c.serialDeviceOverride().isEmpty()) return c.serialDeviceOverride();
  return c.deviceTemplate().replace("{N}", QString::number(c.Com_Port()));
}

}  // namespace

HostSession::HostSession(HostOptions options) : options_(std::move(options)) {}

HostSession::~HostSession() = default;

void HostSession::line(const QString& text) {
  if (on_line) on_line(text);
}

int HostSession::load_configuration(std::string& error) {
  const std::string& path = options_.config;
  if (!std::filesystem::exists(path)) {
    if (!create_default_configuration(path, error)) return kExitConfig;
    if (on_notice)
      on_notice(QString("Created %1 with default settings.").arg(QString::fromStdString(path)));
  }
  if (!readable(path, error)) return kExitConfig;
  try {
    IniPropertyBag bag(path);
    control_->readProperties(bag);
  } catch (const ControlError& e) {
    error = "configuration " + path + ": " + e.what();
    return kExitConfig;
  }
  // The host's own settings sit beside the control's, in section [Host].
  const QSettings host_settings(QString::fromStdString(path), QSettings::IniFormat);
  const QString device_template = host_settings.value("Host/DeviceTemplate").toString();
  if (!device_template.isEmpty()) control_->setDeviceTemplate(device_template);
  return kExitOk;
}

void HostSession::assign_restored_values() {
  // As a host form does at load: restored channels and activator take effect only when
  // assigned at run time.
  ControlCore& c = *control_;
  for (int n = 1; n <= kChannels; ++n) {
    for (const char* field : {"_Port", "_Type", "_Dev"}) {
      const QByteArray name = "Channel" + QByteArray::number(n) + field;
      c.setProperty(name.constData(), c.property(name.constData()));
    }
  }
  c.setactivator(c.activator());
}

void HostSession::connect_events() {
  ControlCore& c = *control_;
  QObject::connect(
      &c, &ControlCore::MsgArrived, &c,
      [this](QString& alldata) { line("MsgArrived " + printable(alldata)); }, Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::Disconnevent, &c,
      [this](QString& alldata) { line("Disconnevent " + printable(alldata)); },
      Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::RecMsgProcessed, &c,
      [this](bool& statuscmd, QString& msgdata1) {
        line(QString("RecMsgProcessed %1 %2")
                 .arg(statuscmd ? "true" : "false", printable(msgdata1)));
      },
      Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::propertyChanged, &c,
      [this, &c](const QString& key) {
        if (key == "Com_Connected") line("Com_Connected " + c.Com_Connected());
      },
      Qt::DirectConnection);
}

int HostSession::start(std::string& error) {
  control_ = std::make_unique<ControlCore>();
  if (int code = load_configuration(error); code != kExitOk) return code;
  connect_events();
  assign_restored_values();

  if (options_.simulate) {
    sim::SimOptions sim_options;
    sim_options.devices.clear();
    for (int n = 1; n <= kChannels; ++n) {
      const std::string channel = "Channel" + std::to_string(n);
      const int dev = control_->property((channel + "_Dev").c_str()).toInt();
      // Sensor channels read a steady mid-scale value on the emulator.
      if (control_->property((channel + "_Type").c_str()).toInt() == kTypeSensor)
        sim_options.inputs.emplace_back(control_->property((channel + "_Port").c_str()).toInt(),
                                        kSimulatedSensorReading);
      if (dev >= 0 && dev <= 127 &&
          std::find(sim_options.devices.begin(), sim_options.devices.end(), dev) ==
              sim_options.devices.end())
        sim_options.devices.push_back(dev);
    }
    sim_ = std::make_unique<sim::MaestroSim>(sim_options);
    try {
      const std::string device = sim_->start();
      control_->setSerialDeviceOverride(QString::fromStdString(device));
      line("Emulator on " + QString::fromStdString(device));
    } catch (const std::exception& e) {
      error = std::string("cannot start the Maestro emulator: ") + e.what();
      return kExitSerial;
    }
  } else if (!options_.serial_device.empty()) {
    control_->setSerialDeviceOverride(QString::fromStdString(options_.serial_device));
  }

  control_->Open_Com_Port();
  if (control_->Com_Connected() == "Not Connected" && on_notice) {
    on_notice(QString("The serial port %1 did not open; requests run without a Maestro until it "
                      "does. Check the device and that you are in the dialout group.")
                  .arg(serial_device(*control_)));
  }

  try {
    control_->TCP_Listen();
  } catch (const ControlError& e) {
    error = "cannot listen on TCP port " + std::to_string(control_->TCP_Port()) + ": " + e.what();
    return kExitServer;
  }
  line(QString("Listening on port %1").arg(control_->listeningPort()));
  if (control_->Password().isEmpty() && on_notice) {
    on_notice(QString("No password is configured: no client can log in until one is set. Set "
                      "one with: tessivo-host --config %1 --set-password")
                  .arg(QString::fromStdString(options_.config)));
  }
  started_ = true;
  return kExitOk;
}

bool HostSession::save(std::string& error) {
  try {
    IniPropertyBag bag(options_.config);
    control_->writeProperties(bag);
    return true;
  } catch (const ControlError& e) {
    error = e.what();
    return false;
  }
}

void HostSession::stop() {
  if (!control_) return;
  control_state().engine.stop_requested = true;
  control_->TCP_Close();
  control_->Close_Com_Port();
  if (sim_) sim_->stop();
  if (started_ && options_.save) {
    std::string error;
    if (!save(error) && on_notice)
      on_notice(QString::fromStdString("cannot save settings: " + error));
  }
  started_ = false;
}

namespace {

std::string read_secret(bool& ok) {
  ok = false;
  std::string password;
  if (isatty(STDIN_FILENO)) {
    std::cerr << "Password: " << std::flush;
    const apps::EchoOff quiet(STDIN_FILENO);
    ok = static_cast<bool>(std::getline(std::cin, password));
    std::cerr << "\n";
  } else {
    ok = static_cast<bool>(std::getline(std::cin, password));
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Reads a bag but not its password, so that a password that no longer opens can be replaced.
class WithoutPassword : public PropertyBag {
 public:
  explicit WithoutPassword(PropertyBag& inner) : inner_(inner) {}
  QVariant read(const std::string& key, const QVariant& def) override {
    return key == "Password" ? def : inner_.read(key, def);
  }
  void write(const std::string& key, const QVariant& value, const QVariant& def) override {
    inner_.write(key, value, def);
  }

 private:
  PropertyBag& inner_;
};

}  // namespace

int set_password(const HostOptions& options, std::string& error) {
  bool ok = false;
  const std::string password = read_secret(ok);
  if (!ok || password.empty()) {
    error = "no password given";
    return kExitUsage;
  }
  ControlCore control;
  const std::string& path = options.config;
  if (std::filesystem::exists(path)) {
    if (!readable(path, error)) return kExitConfig;
    try {
      IniPropertyBag bag(path);
      WithoutPassword others(bag);
      control.readProperties(others);
    } catch (const ControlError& e) {
      // Refuse rather than overwrite settings that did not load.
      error = "configuration " + path + ": " + e.what();
      return kExitConfig;
    }
  }
  control.setPassword(
      QString::fromLatin1(password.data(), static_cast<qsizetype>(password.size())));
  try {
    IniPropertyBag bag(path);
    control.writeProperties(bag);
  } catch (const ControlError& e) {
    error = "configuration " + path + ": " + e.what();
    return kExitConfig;
  }
  return kExitOk;
}

}  // namespace tessivo::host
