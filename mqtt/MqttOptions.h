// How the MQTT bridge reaches its broker and what it publishes.
#pragma once

#include <QList>
#include <QString>
#include <stdexcept>

namespace tessivo::mqtt {

// A bridge that cannot start: an address or robot name that does not read, a password or TLS
// file that cannot be used, a broker library that refuses its settings.
class MqttError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr quint16 kDefaultPort = 1883;
inline constexpr quint16 kDefaultTlsPort = 8883;

struct MqttOptions {
  QString host;
  quint16 port = 0;  // 0: 1883, or 8883 with TLS
  // The robot's own topic level: tessivo/<robot>/. Letters, digits, '-' and '_' only.
  QString robot;
  // The broker's user and password; the password is read from a file, never from the
  // configuration itself.
  QString user;
  QString password_file;
  // TLS: the authorities that sign the broker's certificate (a PEM file); with it, optionally
  // this host's own certificate and key for brokers that ask for one.
  QString ca_file;
  QString certificate_file;
  QString key_file;
  int keepalive_s = 30;
  // Readings are published when they change, at most this often.
  int read_interval_ms = 1000;
  // The channels read and published; all: every servo and sensor below Channel_Limit.
  bool read_all = true;
  QList<int> readings;
  // The devices' error registers are read with the readings and published when they change.
  bool errors = true;
  // Home Assistant discovery: the topic prefix its configuration messages go under (usually
  // "homeassistant"); empty: none are sent.
  QString discovery_prefix;
  // The wait before reconnecting grows from the first to the second figure, in seconds.
  int reconnect_min_s = 1;
  int reconnect_max_s = 30;

  bool tls() const { return !ca_file.isEmpty(); }
  quint16 effective_port() const {
    return port != 0 ? port : tls() ? kDefaultTlsPort : kDefaultPort;
  }
};

// Reads "HOST[:PORT]" ("localhost", "broker.lan:1884", "[::1]:1883") into [options]; false
// with [error] set when it does not read.
bool parse_broker_address(const QString& text, MqttOptions& options, QString& error);

// Whether [name] can be a robot's topic level; [error] says why not.
bool valid_robot_name(const QString& name, QString& error);

// This machine's name reduced to what a robot name may hold; "robot" when nothing is left.
QString default_robot_name();

// Reads "all", "none" or a comma-separated list of channels 0..23 into [options]; false with
// [error] set when it does not read.
bool parse_readings(const QString& text, MqttOptions& options, QString& error);

// The first line of [path], the broker password. The file must be a regular file only its
// owner can read or write. Throws MqttError naming the file and what is wrong.
QByteArray read_password_file(const QString& path);

}  // namespace tessivo::mqtt
