// A real Mosquitto broker on a loopback port, with users and the access list docs/mqtt.md
// gives, and a test's own MQTT client on libmosquitto. Every wait is bounded.
#pragma once

#include <mosquitto.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::mqtt_test {

// The robots' users, each with its name as password, and a "panel" user that may command all.
inline const QStringList kRobots = {"arm-a", "arm-b", "arm-c"};
inline constexpr const char* kPanel = "panel";
inline constexpr const char* kPanelPassword = "panel-pass";

class Broker {
 public:
  Broker();
  ~Broker();
  // Writes the password file and access list, and starts the broker on a free port (the same
  // port again after a stop). True once it takes connections.
  bool start();
  // Before the first start: a second listener speaking TLS with a certificate for 127.0.0.1
  // signed by an authority of the test's own (ca.pem in folder()). False when openssl failed.
  bool enable_tls();
  int tls_port() const { return tls_port_; }
  // Before the first start: lines added to the broker's configuration (set_tcp_nodelay true).
  void add_config(const QByteArray& lines) { extra_config_ += lines; }
  // Before the first start: more robot users beside kRobots, each with its name as password.
  void add_robots(const QStringList& names) { extra_robots_ += names; }
  void stop();  // SIGTERM, and wait
  void kill();  // SIGKILL, and wait
  int port() const { return port_; }
  QString folder() const { return dir_.path(); }
  QByteArray log() const;

 private:
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
  int tls_port_ = 0;
  QByteArray extra_config_;
  QStringList extra_robots_;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// An MQTT client for the test, served by libmosquitto's own thread.
class Peer {
 public:
  Peer(int port, const char* user, const char* password);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected(int ms = 5000);
  // Subscribes and waits for the broker's acknowledgement.
  bool subscribe(const char* pattern);
  bool publish(const std::string& topic, const std::string& payload, bool retain = false,
               int qos = 1);
  // The first message (of those kept since the last clear) that [match] takes, waiting up
  // to [ms].
  std::optional<Message> wait_for(const std::function<bool(const Message&)>& match, int ms = 5000);
  std::optional<Message> wait_for_topic(const std::string& topic, int ms = 5000);
  // A message on [topic] whose payload holds [text].
  std::optional<Message> wait_for(const std::string& topic, const std::string& text, int ms = 5000);
  std::vector<Message> messages();
  void clear();
  // From now on every message on [from] is published again on [to], with its payload, at
  // QoS 1, from inside the library's message callback: no other thread wakes in between.
  void echo(const std::string& from, const std::string& to);

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_subscribe(mosquitto*, void* self, int mid, int, const int*);
  static void on_message(mosquitto*, void* self, const mosquitto_message* m);

  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::vector<int> acked_;
  std::vector<Message> messages_;
  std::string echo_from_;
  std::string echo_to_;
};

// The host's configuration for robot [robot] on [broker]: fast timing, readings every 100 ms,
// channel 4 a sensor, the robot's broker user and a password file [password_file] written
// private.
QByteArray robot_config(const Broker& broker, const QString& robot, const QString& password_file,
                        const QByteArray& extra = {});

// The bytes of a Pololu Set Target frame for device 12, as maestro-sim logs them.
std::string move_frame(int channel, int us);

}  // namespace tessivo::mqtt_test
