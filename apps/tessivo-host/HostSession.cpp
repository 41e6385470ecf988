#include "HostSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "MqttFront.h"
#include "base/ControlError.h"
#include "base/PasswordProtection.h"
#include "base/PropertyBag.h"
#include "common/EchoOff.h"
#include "mqtt/MqttOptions.h"
#include "sim/MaestroSim.h"
#include "web/WebOptions.h"
#include "web/WebServer.h"

namespace tessivo::host {

namespace {

// A text setting, [fallback] when absent. QSettings reads an unquoted INI value with commas in
// it as a list ("left, upper" is two items, the blanks after the commas dropped): such a value
// is joined back with ", ", which gives back a name or a list as it is usually written.
QString text_setting(const QSettings& settings, const QString& key,
                     const QString& fallback = QString()) {
  const QVariant value = settings.value(key);
  if (!value.isValid()) return fallback;
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(", ");
  return value.toString();
}

}  // namespace

namespace {

// What a file that is not a regular file is, in words.
std::string file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string not_regular_message(const std::string& path, mode_t mode) {
  return "configuration file " + path + " is " + file_kind(mode) +
         ", not a regular file; give the path of an INI file";
}

// Whether [path] names a regular file ([exists] true) or nothing ([exists] false). Checked
// with stat before anything opens it, so that a FIFO or a device never holds the host in an
// open; false and [error] for anything else.
bool check_configuration_file(const std::string& path, bool& exists, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      exists = false;
      return true;
    }
    error = "cannot read configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = not_regular_message(path, st.st_mode);
    return false;
  }
  exists = true;
  return true;
}

// A new configuration file holds only its section: every property is at its default.
bool create_default_configuration(const std::string& path, std::string& error) {
  static constexpr char kText[] =
      "; tessivo-host configuration: keys are RobotControl property names.\n"
      "; Values left out take their defaults. Set the password with --set-password.\n"
      "[RobotControl]\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    ok = ::close(fd) == 0 && ok;
  }
  if (!ok) {
    error = "cannot create configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Opens without blocking and looks at what was opened, should the file have been swapped
// since it was checked.
bool readable(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) {
    error = not_regular_message(path, st.st_mode);
    return false;
  }
  return true;
}

// Removes the files that saves cut short left beside [path]; says so in one line.
void remove_save_leftovers(const std::string& path,
                           const std::function<void(const QString&)>& notice) {
  const std::vector<std::string> removed = remove_interrupted_saves(path);
  if (removed.empty() || !notice) return;
  QStringList names;
  for (const std::string& name : removed) names << QString::fromStdString(name);
  notice(QString("Removed %1 left beside %2 by a save that was cut short.")
             .arg(names.join(", "), QString::fromStdString(path)));
}

constexpr int kSimulatedSensorReading = 512;
// --serial-device and [Host] Device: the one Maestro's command port.
constexpr const char* kAutoDevice = "auto";

}  // namespace

HostSession::HostSession(HostOptions options) : options_(std::move(options)) {}

HostSession::~HostSession() = default;

void HostSession::line(const QString& text) {
  if (on_line) on_line(text);
}

int HostSession::load_configuration(std::string& error) {
  const std::string& path = options_.config;
  bool exists = false;
  if (!check_configuration_file(path, exists, error)) return kExitConfig;
  if (!exists) {
    if (!create_default_configuration(path, error)) return kExitConfig;
    if (on_notice)
      on_notice(QString("Created %1 with default settings.").arg(QString::fromStdString(path)));
  }
  if (!readable(path, error)) return kExitConfig;
  remove_save_leftovers(path, on_notice);
  try {
    IniPropertyBag bag(path);
    control_->readProperties(bag);
  } catch (const ControlError& e) {
    error = "configuration " + path + ": " + e.what();
    return kExitConfig;
  }
  // The host's own settings sit beside the control's, in section [Host] and one section per
  // channel, [Channel1] to [Channel24].
  // Read once, here, for every step of the start that takes a setting from it.
  settings_ = std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
  const QSettings& host_settings = *settings_;
  const QString device_template = text_setting(host_settings, "Host/DeviceTemplate");
  if (!device_template.isEmpty()) control_->setDeviceTemplate(device_template);
  try {
    apply_host_settings(host_settings);
  } catch (const ControlError& e) {
    error = "configuration " + path + ": " + e.what();
    return kExitConfig;
  }
  // A password written by hand works, but anyone who can read the file has it.
  const QString stored_password = host_settings.value("RobotControl/Password").toString();
  if (!stored_password.isEmpty() && !is_protected_password(stored_password.toStdString()) &&
      on_notice) {
    on_notice(QString("The password in %1 is stored in clear text; store it protected with: "
                      "tessivo-host --config %1 --set-password")
                  .arg(QString::fromStdString(path)));
  }
  return kExitOk;
}

namespace {

// The longest SerialRetryMax the host takes: an hour.
constexpr int kLongestSerialRetryS = 3600;

// An integer setting, [fallback] when absent; ControlError naming the key when it is not one.
int int_setting(const QSettings& settings, const QString& key, int fallback) {
  const QVariant value = settings.value(key);
  if (!value.isValid()) return fallback;
  bool ok = false;
  const int number = value.toString().trimmed().toInt(&ok);
  if (!ok)
    throw ControlError(key.toStdString() + ": \"" + value.toString().toStdString() +
                       "\" is not a whole number");
  return number;
}

}  // namespace

void HostSession::apply_host_settings(const QSettings& settings) {
  const std::string timing =
      !options_.timing.empty() ? options_.timing
                               : text_setting(settings, "Host/Timing", "compatible").toStdString();
  control_->setTiming(QString::fromStdString(timing));

  LoginPolicy policy = control_->loginPolicy();
  policy.deadline_ms =
      int_setting(settings, "Host/LoginDeadline", policy.deadline_ms / 1000) * 1000;
  policy.max_failures = int_setting(settings, "Host/LoginFailures", policy.max_failures);
  policy.window_s = int_setting(settings, "Host/LoginFailureWindow", policy.window_s);
  policy.first_refusal_s = int_setting(settings, "Host/LoginRefusal", policy.first_refusal_s);
  policy.longest_refusal_s =
      int_setting(settings, "Host/LoginRefusalLongest", policy.longest_refusal_s);
  control_->setLoginPolicy(policy);

  const int retry_max_s =
      int_setting(settings, "Host/SerialRetryMax", kDefaultSerialRetryMaxMs / 1000);
  if (retry_max_s < 0 || retry_max_s > kLongestSerialRetryS)
    throw ControlError("Host/SerialRetryMax: " + std::to_string(retry_max_s) +
                       " is not a wait of 0 to " + std::to_string(kLongestSerialRetryS) +
                       " seconds");
  control_->setSerialRetryMaxMs(retry_max_s * 1000);

  for (int n = 1; n <= kChannelCount; ++n) {
    const QString section = QString("Channel%1/").arg(n);
    ChannelOptions options;
    options.name = text_setting(settings, section + "Name");
    options.min_us = int_setting(settings, section + "Min", 0);
    options.max_us = int_setting(settings, section + "Max", 0);
    options.home_us = int_setting(settings, section + "Home", 0);
    options.speed = int_setting(settings, section + "Speed", -1);
    options.acceleration = int_setting(settings, section + "Acceleration", -1);
    try {
      control_->setChannelOptions(n - 1, options);
    } catch (const ControlError& e) {
      throw ControlError("[Channel" + std::to_string(n) + "] " + e.what());
    }
  }
}

void HostSession::assign_restored_values() {
  // As a host form does at load: restored channels and activator take effect only when
  // assigned at run time.
  ControlCore& c = *control_;
  for (int n = 1; n <= kChannelCount; ++n) {
    for (const char* field : {"_Port", "_Type", "_Dev"}) {
      const QByteArray name = "Channel" + QByteArray::number(n) + field;
      c.setProperty(name.constData(), c.property(name.constData()));
    }
  }
  c.setactivator(c.activator());
}

void HostSession::connect_events() {
  ControlCore& c = *control_;
  // With --log-wire, the control's own event texts, each before the words told of it.
  if (options_.log_wire) connect_wire_lines();
  story_ = std::make_unique<EventStory>(c);
  story_->on_entry = [this](const EventStory::Entry& entry) {
    event_line(EventStory::source_name(entry.source), entry.words);
    return ++entries_;
  };
  // A line is printed once: a read's value comes as a reply line of its own.
  story_->on_words = [this](int64_t, const QString& words) {
    event_line(EventStory::source_name(EventStory::Source::Reply), words);
  };
  story_->tell_about_events();
}

void HostSession::connect_wire_lines() {
  ControlCore& c = *control_;
  const auto wire = [this](const QString& text) { event_line(QStringLiteral("wire"), text); };
  QObject::connect(
      &c, &ControlCore::MsgArrived, &c,
      [wire](QString& alldata) { wire("MsgArrived " + printable_cut(alldata)); },
      Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::Disconnevent, &c,
      [wire](QString& alldata) { wire("Disconnevent " + printable_cut(alldata)); },
      Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::RecMsgProcessed, &c,
      [wire](bool& statuscmd, QString& msgdata1) {
        wire(QString("RecMsgProcessed %1 %2")
                 .arg(statuscmd ? "true" : "false", printable_cut(msgdata1)));
      },
      Qt::DirectConnection);
  QObject::connect(
      &c, &ControlCore::propertyChanged, &c,
      [wire, &c](const QString& key) {
        if (key == "Com_Connected") wire("Com_Connected " + c.Com_Connected());
      },
      Qt::DirectConnection);
}

void HostSession::event_line(const QString& source, const QString& words) {
  if (on_event_line) on_event_line(log_line(QDateTime::currentDateTime(), source, words));
}

int HostSession::choose_serial_device(const QSettings& settings, std::string& error) {
  const QString named = !options_.serial_device.empty()
                            ? QString::fromStdString(options_.serial_device)
                            : text_setting(settings, "Host/Device").trimmed();
  if (named.isEmpty()) return kExitOk;
  if (named != kAutoDevice) {
    control_->setSerialDeviceOverride(named);
    return kExitOk;
  }
  const std::vector<MaestroPort> ports = findMaestroPorts();
  QString why;
  const QString chosen = chooseMaestroCommandPort(ports, why);
  if (chosen.isEmpty()) {
    error = "serial device auto: " + why.toStdString();
    return kExitSerial;
  }
  control_->setSerialDeviceOverride(chosen);
  const auto port = std::find_if(ports.begin(), ports.end(),
                                 [&chosen](const MaestroPort& p) { return p.path == chosen; });
  line("Maestro found: " + maestroPortText(*port));
  return kExitOk;
}

void HostSession::tell_about_serial_port() {
  if (!on_notice) return;
  const QString device = control_->serialDevice();
  const std::vector<MaestroPort> ports = findMaestroPorts();
  if (!control_->portOpen()) {
    QStringList seen;
    for (const MaestroPort& port : ports)
      if (port.command) seen << "  " + maestroPortText(port);
    on_notice(QString("The serial port %1 did not open; requests run without a Maestro until it "
                      "does. Check the device and that you are in the dialout group. %2")
                  .arg(device, seen.isEmpty()
                                   ? QString("No Maestro is plugged in (no USB serial port of "
                                             "vendor 1ffb).")
                                   : QString("Maestro command ports plugged in (give one with "
                                             "--serial-device, or auto):\n") +
                                         seen.join('\n')));
    return;
  }
  // A Maestro's TTL port opens as well, but passes the commands to its TX pin.
  const QString opened = QFileInfo(device).canonicalFilePath();
  for (const MaestroPort& port : ports) {
    if (port.command || QFileInfo(port.device).canonicalFilePath() != opened) continue;
    QString why;
    const QString command = chooseMaestroCommandPort(ports, why);
    on_notice(QString("%1 is a Maestro's TTL port, not its command port: the Maestro does not "
                      "take the commands sent there.%2")
                  .arg(device, command.isEmpty() ? QString()
                                                 : " Its command port is " + command + "."));
  }
}

int HostSession::start(std::string& error) {
  const auto stopping = [this] { return stop_asked && stop_asked(); };
  control_ = std::make_unique<ControlCore>();
  if (int code = load_configuration(error); code != kExitOk) return code;
  if (stopping()) return kExitOk;
  connect_events();
  assign_restored_values();

  if (options_.simulate) {
    sim::SimOptions sim_options;
    sim_options.devices.clear();
    for (int n = 1; n <= kChannelCount; ++n) {
      const int dev = control_->channelDevice(n - 1);
      // Sensor channels read a steady mid-scale value on the emulator.
      if (control_->channelType(n - 1) == kChannelSensor)
        sim_options.inputs.emplace_back(control_->channelPort(n - 1), kSimulatedSensorReading);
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
  } else if (int code = choose_serial_device(*settings_, error); code != kExitOk) {
    return code;
  }
  if (stopping()) return kExitOk;

  control_->Open_Com_Port();
  tell_about_serial_port();

  if (stopping()) return kExitOk;

  try {
    control_->TCP_Listen();
  } catch (const ControlError& e) {
    error = "cannot listen on TCP port " + std::to_string(control_->TCP_Port()) + ": " + e.what();
    return kExitServer;
  }
  line(QString("Listening on port %1").arg(control_->listeningPort()));
  if (int code = start_web(*settings_, error); code != kExitOk) return code;
  if (int code = start_mqtt(*settings_, error); code != kExitOk) return code;
  settings_.reset();
  if (control_->Password().isEmpty() && on_notice) {
    on_notice(QString("No password is configured: no client can log in until one is set. Set "
                      "one with: tessivo-host --config %1 --set-password")
                  .arg(QString::fromStdString(options_.config)));
  }
  started_ = true;
  return kExitOk;
}

namespace {

// Puts the channels' options as they are now into [Channel1]..[Channel24] of [bag]: a key is
// written only where its value differs from what the file holds (an option at its default
// removes the key), so what the user wrote by hand and did not change stays as written.
void write_channel_options(const ControlCore& control, IniPropertyBag& bag) {
  for (int n = 1; n <= kChannelCount; ++n) {
    const ChannelOptions o = control.channelOptions(n - 1);
    const QString section = QString("Channel%1/").arg(n);
    const auto put = [&](const char* key, const QVariant& value, bool is_default) {
      const QString full = section + key;
      const std::optional<QVariant> held = bag.read_other(full);
      if (is_default) {
        // A key that reads as the default already (say "Min=0") may stay.
        if (held && held->toString().trimmed() != value.toString()) bag.write_other(full, {});
        return;
      }
      if (!held || held->toString().trimmed() != value.toString()) bag.write_other(full, value);
    };
    put("Name", o.name, o.name.isEmpty());
    put("Min", o.min_us, o.min_us == 0);
    put("Max", o.max_us, o.max_us == 0);
    put("Home", o.home_us, o.home_us == 0);
    put("Speed", o.speed, o.speed == -1);
    put("Acceleration", o.acceleration, o.acceleration == -1);
  }
}

}  // namespace

bool HostSession::save(std::string& error) {
  try {
    IniPropertyBag bag(options_.config);
    // Options set at run time (from the web API, MQTT or the panel) are kept too.
    write_channel_options(*control_, bag);
    control_->writeProperties(bag);
    return true;
  } catch (const ControlError& e) {
    error = e.what();
    return false;
  }
}

int HostSession::start_web(const QSettings& settings, std::string& error) {
  const QString address = !options_.web.empty() ? QString::fromStdString(options_.web)
                                                : text_setting(settings, "Host/Web").trimmed();
  if (address.isEmpty()) return kExitOk;
  web::WebOptions options;
  QString why;
  if (!web::parse_listen_address(address, options, why)) {
    error = "web panel: " + why.toStdString();
    return kExitWeb;
  }
  options.panel_folder = web::default_panel_folder();
  options.certificate_file = text_setting(settings, "Host/WebCertificate");
  options.key_file = text_setting(settings, "Host/WebKey");
  for (const QString& name : settings.value("Host/WebHosts").toStringList())
    if (!name.trimmed().isEmpty()) options.extra_hosts << name.trimmed();
  if (options.panel_folder.isEmpty() && on_notice)
    on_notice("The web panel's files were not found; only its API is served.");
  web_ = std::make_unique<web::WebServer>(*control_, options);
  QObject::connect(web_.get(), &web::WebServer::logLine, web_.get(),
                   [this](const QString& text) { line(text); });
  try {
    web_->start();
  } catch (const web::WebError& e) {
    error = std::string("cannot serve the web panel: ") + e.what();
    web_.reset();
    return kExitWeb;
  }
  line("Web panel on " + web_->url());
  return kExitOk;
}

int HostSession::start_mqtt(const QSettings& settings, std::string& error) {
  const QString address = !options_.mqtt.empty() ? QString::fromStdString(options_.mqtt)
                                                 : text_setting(settings, "Host/Mqtt").trimmed();
  if (address.isEmpty()) return kExitOk;
  mqtt::MqttOptions options;
  QString why;
  auto fail = [&error](const QString& text) {
    error = "MQTT bridge: " + text.toStdString();
    return kExitMqtt;
  };
  if (!mqtt::parse_broker_address(address, options, why)) return fail(why);
  options.robot = text_setting(settings, "Host/MqttRobot").trimmed();
  if (options.robot.isEmpty()) options.robot = mqtt::default_robot_name();
  if (!mqtt::valid_robot_name(options.robot, why)) return fail("MqttRobot: " + why);
  options.user = text_setting(settings, "Host/MqttUser");
  options.password_file = text_setting(settings, "Host/MqttPasswordFile");
  options.ca_file = text_setting(settings, "Host/MqttCaFile");
  options.certificate_file = text_setting(settings, "Host/MqttCertificate");
  options.key_file = text_setting(settings, "Host/MqttKey");
  options.discovery_prefix = text_setting(settings, "Host/MqttDiscovery").trimmed();
  if (options.discovery_prefix.contains(QRegularExpression("[#+]")) ||
      options.discovery_prefix.endsWith('/'))
    return fail("MqttDiscovery: a topic prefix without '+', '#' or a trailing '/'");
  auto number = [&settings](const char* key, int fallback, bool& ok) {
    const QVariant v = settings.value(key);
    if (!v.isValid()) return fallback;
    return v.toString().trimmed().toInt(&ok);
  };
  bool ok = true;
  options.read_interval_ms = number("Host/MqttReadInterval", options.read_interval_ms, ok);
  if (!ok) return fail("MqttReadInterval is not a whole number of milliseconds");
  options.keepalive_s = number("Host/MqttKeepAlive", options.keepalive_s, ok);
  if (!ok) return fail("MqttKeepAlive is not a whole number of seconds");
  if (!mqtt::parse_readings(text_setting(settings, "Host/MqttReadings"), options, why))
    return fail("MqttReadings: " + why);
  const QString errors = text_setting(settings, "Host/MqttErrors", "true").trimmed().toLower();
  if (errors != "true" && errors != "false") return fail("MqttErrors takes true or false");
  options.errors = errors == "true";

  mqtt_ = load_mqtt_front(
      *control_, options, [this](const QString& text) { line(text); }, error);
  if (!mqtt_) {
    error = "cannot start the MQTT bridge: " + error;
    return kExitMqtt;
  }
  if (!mqtt_->start(error)) {
    error = "cannot start the MQTT bridge: " + error;
    mqtt_.reset();
    return kExitMqtt;
  }
  line("MQTT bridge to " + mqtt_->broker() + " as " + mqtt_->base_topic());
  return kExitOk;
}

QString HostSession::mqtt_status() const {
  if (!mqtt_) return {};
  return mqtt_->connected() ? QString("MQTT: online, %1").arg(mqtt_->base_topic())
                            : QString("MQTT: reaching %1").arg(mqtt_->broker());
}

void HostSession::stop() {
  if (!control_) return;
  mqtt_.reset();  // says offline; no command runs while the control closes
  web_.reset();   // no web call runs while the control closes
  control_->stopScript();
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

// A password read from the user, wiped when it goes.
struct SecretText {
  std::string text;
  ~SecretText() { wipe_secret(text); }
};

std::string read_secret(bool& ok) {
  ok = false;
  std::string password;
  password.reserve(256);  // a typed password grows in place, leaving no copies behind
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

int set_password(const HostOptions& options, std::string& error,
                 const std::function<void(bool reading)>& reading) {
  const std::string& path = options.config;
  bool exists = false;
  if (!check_configuration_file(path, exists, error)) return kExitConfig;
  if (exists && !readable(path, error)) return kExitConfig;
  // A key that is refused is refused before the password is typed. A new key is made only
  // once there is a password to protect with it.
  if (!options.new_key) {
    try {
      ensure_password_key();
    } catch (const ControlError& e) {
      error = e.what();
      return kExitConfig;
    }
  }

  bool ok = false;
  if (reading) reading(true);
  SecretText password{read_secret(ok)};
  if (reading) reading(false);
  if (!ok || password.text.empty()) {
    error = "no password given";
    return kExitUsage;
  }
  remove_save_leftovers(path,
                        [](const QString& text) { std::cerr << text.toStdString() << std::endl; });
  ControlCore control;
  if (exists) {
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
  if (options.new_key) {
    try {
      make_new_password_key();
    } catch (const ControlError& e) {
      error = e.what();
      return kExitConfig;
    }
  }
  {
    QString text =
        QString::fromLatin1(password.text.data(), static_cast<qsizetype>(password.text.size()));
    control.setPassword(text);
    wipe_memory(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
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
