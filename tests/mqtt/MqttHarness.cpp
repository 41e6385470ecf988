/*
 * Runs a broker process out of a temporary folder and records what a client receives from it. The
 * first start writes the users, access list and configuration, so TLS, extra lines and extra
 * robots must be set before it; later starts reuse those files. On the client side the library's
 * thread stores events under one mutex and signals a condition variable, on which the test's
 * waiting calls sleep. Two helpers build the host configuration and the log text of a servo move.
 */
#include "mqtt/MqttHarness.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <cstdio>

#ifndef TESSIVO_MOSQUITTO
#define TESSIVO_MOSQUITTO "mosquitto"
#endif
#ifndef TESSIVO_MOSQUITTO_PASSWD
#define TESSIVO_MOSQUITTO_PASSWD "mosquitto_passwd"
#endif

namespace tessivo::mqtt_test {

namespace {

using Clock = std::chrono::steady_clock;

// Truncating first means a shorter rewrite leaves no tail of the old content.
bool write_private(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const bool ok = file.write(bytes) == bytes.size();
  file.close();
  ::chmod(path.toLocal8Bit().constData(), 0600);
  return ok;
}

// Port 0 lets the system choose. The probe gives the port up on return, so that the broker can
// bind it.
int free_port() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

bool add_user(const QString& file, const QString& user, const QString& password) {
  QStringList args = {"-b", file, user, password};
  // The -c option creates the file and would overwrite an existing one, so only the first user
  // gets it.
  if (!QFile::exists(file)) args.prepend("-c");
  return QProcess::execute(TESSIVO_MOSQUITTO_PASSWD, args) == 0;
}

}  // namespace

// The library must be initialised before its other calls, so a test creates its Broker before a
// Peer.
Broker::Broker() { mosquitto_lib_init(); }

Broker::~Broker() { stop(); }

bool Broker::enable_tls() {
  auto openssl = [this](const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start("openssl", args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  };
  // The name goes in when the authority signs, through -extfile: clients check the address they
  // dialled against it.
  const QString san = dir_.filePath("san.cnf");
  if (!write_private(san, "subjectAltName=IP:127.0.0.1,DNS:localhost\n")) return false;
  if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=tessivo test authority", "-keyout", "ca.key", "-out", "ca.pem"}) ||
      !openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                "server.key", "-out", "server.csr"}) ||
      !openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", san, "-out", "server.pem"}))
    return false;
  // Set last, so after a failure it stays 0 and start() writes no TLS listener.
  tls_port_ = free_port();
  return true;
}

bool Broker::start() {
  // A port of 0 also means that nothing has been written yet. A restart skips this block and so
  // keeps the port, users and access list.
  if (port_ == 0) {
    port_ = free_port();
    const QString passwords = dir_.filePath("passwd");
    for (const QString& robot : kRobots + extra_robots_)
      if (!add_user(passwords, robot, robot)) return false;
    if (!add_user(passwords, kPanel, kPanelPassword)) return false;
    // The access list of docs/mqtt.md.
    const QByteArray acl =
        "pattern write tessivo/%u/#\n"
        "pattern read tessivo/%u/cmd/#\n"
        "pattern write homeassistant/+/tessivo_%u/#\n"
        "user panel\n"
        "topic readwrite tessivo/#\n"
        "topic read homeassistant/#\n";
    // The broker puts the login name in place of %u: arm-a may write below tessivo/arm-a/ but read
    // only tessivo/arm-a/cmd/. The topic lines hold for panel alone.
    if (!write_private(dir_.filePath("acl"), acl)) return false;
    // Started as root, Mosquitto would switch to another account, which could not read these 0600
    // files; naming the current user prevents that.
    const passwd* me = ::getpwuid(::geteuid());
    const QByteArray conf = "listener " + QByteArray::number(port_) +
                            " 127.0.0.1\n"
                            "allow_anonymous false\n"
                            "persistence false\n"
                            "password_file " +
                            dir_.filePath("passwd").toLocal8Bit() + "\n" + "acl_file " +
                            dir_.filePath("acl").toLocal8Bit() + "\n" +
                            "log_dest stderr\nlog_type all\n" + "user " +
                            QByteArray(me != nullptr ? me->pw_name : "root") + "\n";
    // The TLS listener asks no client certificate: the users log in as on the plain one.
    const QByteArray tls =
        tls_port_ == 0 ? QByteArray()
                       : "listener " + QByteArray::number(tls_port_) + " 127.0.0.1\n" + "cafile " +
                             dir_.filePath("ca.pem").toLocal8Bit() + "\n" + "certfile " +
                             dir_.filePath("server.pem").toLocal8Bit() + "\n" + "keyfile " +
                             dir_.filePath("server.key").toLocal8Bit() + "\n";
    // Order matters: listener options belong to the listener line before them, so the extra lines
    // must come ahead of the TLS listener and its certificates after it.
    if (!write_private(dir_.filePath("mosquitto.conf"), conf + extra_config_ + tls)) return false;
  }
  // Appending keeps the log of the runs before a restart.
  process_.setStandardErrorFile(dir_.filePath("broker.log"), QIODevice::Append);
  process_.setStandardOutputFile(dir_.filePath("broker.log"), QIODevice::Append);
  process_.start(TESSIVO_MOSQUITTO, {"-c", dir_.filePath("mosquitto.conf")});
  if (!process_.waitForStarted(5000)) return false;
  // A started process may not be listening yet, so success is a connection actually accepted.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && process_.state() == QProcess::Running) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
    if (probe.waitForConnected(200)) return true;
    QThread::msleep(50);
  }
  return false;
}

void Broker::stop() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) kill();
}

void Broker::kill() {
  process_.kill();
  // Waiting lets QProcess notice the end; it would refuse a new start() while it still counts as
  // running.
  process_.waitForFinished(5000);
}

QByteArray Broker::log() const {
  QFile file(dir_.filePath("broker.log"));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// --- Peer ----------------------------------------------------------------------------------

Peer::Peer(int port, const char* user, const char* password) {
  static int next = 0;
  // Process id and counter keep client ids unique; a broker drops the older connection when an id
  // comes back.
  const std::string id = "test-peer-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  mosq_ = mosquitto_new(id.c_str(), true, this);
  mosquitto_username_pw_set(mosq_, user, password);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, &Peer::on_connect);
  mosquitto_subscribe_callback_set(mosq_, &Peer::on_subscribe);
  mosquitto_message_callback_set(mosq_, &Peer::on_message);
  // Only the loop thread completes the connection, after the callbacks are in place. The
  // constructor does not report a refused login; connected() does.
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
}

Peer::~Peer() {
  mosquitto_disconnect(mosq_);
  // Joins the library's thread, so no callback can touch the members once they are destroyed.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool Peer::connected(int ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return connected_; });
}

bool Peer::subscribe(const char* pattern) {
  int mid = 0;
  if (mosquitto_subscribe(mosq_, &mid, pattern, 1) != MOSQ_ERR_SUCCESS) return false;
  // The acknowledgement may come before this lock is taken. It is not lost, since acked_ keeps
  // each id and the condition is tested before sleeping.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [this, mid] {
    return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
  });
}

bool Peer::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
  // True means the library took the message, not that the broker delivered it.
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

std::optional<Message> Peer::wait_for(const std::function<bool(const Message&)>& match, int ms) {
  std::unique_lock lock(mutex_);
  std::optional<Message> found;
  // Rescans from the oldest message at each wake-up and removes nothing, so the same message
  // matches again until clear(). [match] runs with the mutex held and must not call this Peer's
  // locking methods.
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    for (const Message& m : messages_)
      if (match(m)) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<Message> Peer::wait_for_topic(const std::string& topic, int ms) {
  return wait_for([&topic](const Message& m) { return m.topic == topic; }, ms);
}

std::optional<Message> Peer::wait_for(const std::string& topic, const std::string& text, int ms) {
  return wait_for(
      [&](const Message& m) {
        return m.topic == topic && m.payload.find(text) != std::string::npos;
      },
      ms);
}

std::vector<Message> Peer::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

void Peer::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void Peer::echo(const std::string& from, const std::string& to) {
  // Both names change under one lock, so the callback cannot pair a new source with an old target.
  std::lock_guard lock(mutex_);
  echo_from_ = from;
  echo_to_ = to;
}

void Peer::on_connect(mosquitto*, void* self, int rc) {
  auto* peer = static_cast<Peer*>(self);
  std::lock_guard lock(peer->mutex_);
  peer->connected_ = rc == 0;
  peer->changed_.notify_all();
}

void Peer::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
  auto* peer = static_cast<Peer*>(self);
  std::lock_guard lock(peer->mutex_);
  peer->acked_.push_back(mid);
  peer->changed_.notify_all();
}

void Peer::on_message(mosquitto* mosq, void* self, const mosquitto_message* m) {
  auto* peer = static_cast<Peer*>(self);
  std::lock_guard lock(peer->mutex_);
  if (!peer->echo_from_.empty() && peer->echo_from_ == m->topic)
    mosquitto_publish(mosq, nullptr, peer->echo_to_.c_str(), m->payloadlen, m->payload, 1, false);
  // The library frees the message after the callback, so topic and payload are copied; the
  // explicit length keeps zero bytes.
  peer->messages_.push_back(
      {m->topic,
       std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
       m->retain});
  peer->changed_.notify_all();
}

// --- configurations ------------------------------------------------------------------------

QByteArray robot_config(const Broker& broker, const QString& robot, const QString& password_file,
                        const QByteArray& extra) {
  write_private(password_file, robot.toUtf8() + "\n");
  return "[RobotControl]\nEnable_Events=true\nTCP_Port=0\nChannel5_Type=2\nUser_Limit=2\n"
         "[Host]\nTiming=fast\nMqtt=127.0.0.1:" +
         QByteArray::number(broker.port()) + "\nMqttRobot=" + robot.toUtf8() +
         "\nMqttUser=" + robot.toUtf8() + "\nMqttPasswordFile=" + password_file.toUtf8() +
         "\nMqttReadInterval=100\n" + extra;
}

std::string move_frame(int channel, int us) {
  // The target is in quarter microseconds, sent as two 7-bit halves, low first. For channel 1 at
  // 1500 us: 6000 = 46 * 128 + 112, giving "AA 0C 04 01 70 2E". Fourteen bits hold at most 4095
  // us.
  const int quarter = us * 4;
  char text[32];
  std::snprintf(text, sizeof text, "AA 0C 04 %02X %02X %02X", channel, quarter & 0x7f,
                (quarter >> 7) & 0x7f);
  return text;
}

}  // namespace tessivo::mqtt_test
