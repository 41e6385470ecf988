#include "mqtt/MosquittoClient.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "base/PasswordProtection.h"

namespace tessivo::mqtt {

namespace {

// libmosquitto's global set-up, once for the process.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string text(const QString& s) { return s.toStdString(); }

const char* null_if_empty(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// How long mosquitto_loop waits for the socket before it looks at the time and the flags.
constexpr int kLoopTimeoutMs = 100;
// How long finish() gives the goodbye to leave.
constexpr auto kGoodbyeTime = std::chrono::seconds(1);

// A failed connection attempt [rc] in words.
QString why_text(int rc) {
  if (rc == MOSQ_ERR_EAI) return QStringLiteral("the broker's name was not found");
  if (rc == MOSQ_ERR_ERRNO) return QString::fromLocal8Bit(std::strerror(errno));
  return QString::fromUtf8(mosquitto_strerror(rc));
}

MqttError failure(const char* what, int rc) {
  return MqttError(std::string("MQTT: ") + what + ": " +
                   (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
}

}  // namespace

MosquittoClient::MosquittoClient(const MqttOptions& options, QByteArray password, QString client_id,
                                 QString subscription, Will will, QObject* parent)
    : QObject(parent),
      options_(options),
      password_(std::move(password)),
      client_id_(client_id.toUtf8()),
      subscription_(subscription.toUtf8()),
      will_(std::move(will)) {}

MosquittoClient::~MosquittoClient() {
  finish(QString(), QByteArray());
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  wipe_memory(password_.data(), static_cast<std::size_t>(password_.size()));
}

void MosquittoClient::start() {
  library_init();
  mosq_ = mosquitto_new(client_id_.constData(), true, this);
  if (mosq_ == nullptr) throw MqttError("MQTT: the client library could not make a client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A reply follows the acknowledgement of its command within a millisecond: with Nagle's
  // algorithm it would wait for the broker's delayed ACK of that acknowledgement (up to 40 ms,
  // or until the next command comes). Every packet is written whole, so none goes out in
  // pieces without it.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, &MosquittoClient::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MosquittoClient::on_disconnect);
  mosquitto_message_callback_set(mosq_, &MosquittoClient::on_message);

  const QByteArray will_topic = will_.topic.toUtf8();
  if (int rc =
          mosquitto_will_set(mosq_, will_topic.constData(), static_cast<int>(will_.payload.size()),
                             will_.payload.constData(), 1, true);
      rc != MOSQ_ERR_SUCCESS)
    throw failure("the last will was refused", rc);
  if (!options_.user.isEmpty() || !password_.isEmpty()) {
    const std::string user = text(options_.user);
    if (int rc = mosquitto_username_pw_set(mosq_, null_if_empty(user),
                                           password_.isEmpty() ? nullptr : password_.constData());
        rc != MOSQ_ERR_SUCCESS)
      throw failure("the user name was refused", rc);
    // The library holds its own copy now.
    wipe_memory(password_.data(), static_cast<std::size_t>(password_.size()));
    password_.clear();
  }
  if (options_.tls()) {
    const std::string ca = text(options_.ca_file);
    const std::string certificate = text(options_.certificate_file);
    const std::string key = text(options_.key_file);
    if (certificate.empty() != key.empty())
      throw MqttError("MQTT: TLS needs both a certificate and a key file, or neither");
    if (int rc = mosquitto_tls_set(mosq_, ca.c_str(), nullptr, null_if_empty(certificate),
                                   null_if_empty(key), nullptr);
        rc != MOSQ_ERR_SUCCESS)
      throw failure("the TLS files were refused", rc);
    mosquitto_tls_opts_set(mosq_, 1, "tlsv1.2", nullptr);
  }

  // Publishing from the control's thread queues the packet and wakes the network thread's
  // mosquitto_loop through the library's own socket pair, so a reply leaves at once rather
  // than at the loop's next timeout.
  mosquitto_threaded_set(mosq_, true);
  delay_s_ = static_cast<unsigned>(std::max(1, options_.reconnect_min_s));
  const std::string host = text(options_.host);
  // Takes the host and port, looks the name up and starts connecting without waiting for the
  // broker; a refusal comes later, through the loop. A first try that fails at once (no such
  // name yet, no route) is tried again by the thread.
  const int rc =
      mosquitto_connect_async(mosq_, host.c_str(), options_.effective_port(), options_.keepalive_s);
  if (rc == MOSQ_ERR_INVAL) throw failure("cannot connect", rc);
  if (rc != MOSQ_ERR_SUCCESS) {
    const QString why = why_text(rc);
    QMetaObject::invokeMethod(
        this, [this, why] { emit connectionLost(why); }, Qt::QueuedConnection);
  }
  thread_ = std::thread([this] { run(); });
}

bool MosquittoClient::pause(unsigned seconds) {
  std::unique_lock lock(pause_mutex_);
  return !pause_wake_.wait_for(lock, std::chrono::seconds(seconds),
                               [this] { return closing_.load(); });
}

void MosquittoClient::run() {
  auto goodbye_until = std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (closing_) {
      if (goodbye_until == std::chrono::steady_clock::time_point::max())
        goodbye_until = std::chrono::steady_clock::now() + kGoodbyeTime;
      if (mosquitto_socket(mosq_) < 0 || std::chrono::steady_clock::now() >= goodbye_until) return;
    }
    if (const int fd = mosquitto_socket(mosq_); fd >= 0) {
      // The broker's acknowledgement of a reply is answered with an ACK at once, not after
      // the delayed-ACK wait: a broker that keeps Nagle's algorithm (Mosquitto's default)
      // would otherwise hold the next command until that ACK came. The kernel leaves the
      // quick mode by itself, so it is asked for again before each turn of the loop.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      const int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
      if (rc == MOSQ_ERR_SUCCESS) continue;
      if (closing_) return;
      // The connection went, or never came (refused, a TLS handshake that failed): told here
      // as well as by on_disconnect, which the library does not call on every way.
      if (!finishing_) {
        const QString why = why_text(rc);
        QMetaObject::invokeMethod(
            this, [this, why] { emit connectionLost(why); }, Qt::QueuedConnection);
      }
    }
    if (closing_) return;
    const unsigned delay = delay_s_.load();
    if (!pause(delay)) return;
    delay_s_ = std::min(delay * 2, static_cast<unsigned>(std::max(1, options_.reconnect_max_s)));
    const int rc = mosquitto_reconnect_async(mosq_);
    if (rc != MOSQ_ERR_SUCCESS && !connected_) {
      // Told once per outage by the bridge; every failed try is reported the same way.
      const QString why = why_text(rc);
      QMetaObject::invokeMethod(
          this, [this, why] { emit connectionLost(why); }, Qt::QueuedConnection);
    }
  }
}

void MosquittoClient::finish(const QString& topic, const QByteArray& last) {
  if (!thread_.joinable()) return;
  if (connected_ && !topic.isEmpty()) {
    const QByteArray t = topic.toUtf8();
    // Packets leave in the order they were queued: the last words go before the goodbye.
    mosquitto_publish(mosq_, nullptr, t.constData(), static_cast<int>(last.size()),
                      last.constData(), 1, true);
  }
  finishing_ = true;
  mosquitto_disconnect(mosq_);
  {
    std::lock_guard lock(pause_mutex_);
    closing_ = true;
  }
  pause_wake_.notify_all();
  thread_.join();
  connected_ = false;
}

bool MosquittoClient::publish(const QString& topic, const QByteArray& payload, int qos,
                              bool retain) {
  if (mosq_ == nullptr || !connected_ || finishing_) return false;
  const QByteArray t = topic.toUtf8();
  return mosquitto_publish(mosq_, nullptr, t.constData(), static_cast<int>(payload.size()),
                           payload.constData(), qos, retain) == MOSQ_ERR_SUCCESS;
}

void MosquittoClient::on_connect(struct mosquitto* m, void* self, int rc) {
  auto* client = static_cast<MosquittoClient*>(self);
  if (rc != 0) {
    const QString why = QString::fromUtf8(mosquitto_connack_string(rc));
    QMetaObject::invokeMethod(
        client,
        [client, why] {
          emit client->connectionLost(QStringLiteral("the broker refused the connection: ") + why);
        },
        Qt::QueuedConnection);
    return;
  }
  // Asked for before anything is published, so that no command sent after the state says
  // online is missed.
  mosquitto_subscribe(m, nullptr, client->subscription_.constData(), 1);
  client->connected_ = true;
  client->delay_s_ = static_cast<unsigned>(std::max(1, client->options_.reconnect_min_s));
  QMetaObject::invokeMethod(
      client, [client] { emit client->connected(); }, Qt::QueuedConnection);
}

void MosquittoClient::on_disconnect(struct mosquitto*, void* self, int rc) {
  auto* client = static_cast<MosquittoClient*>(self);
  client->connected_ = false;
  if (client->finishing_) return;
  const QString why = rc == MOSQ_ERR_CONN_LOST ? QStringLiteral("the connection was lost")
                                               : QString::fromUtf8(mosquitto_strerror(rc));
  QMetaObject::invokeMethod(
      client, [client, why] { emit client->connectionLost(why); }, Qt::QueuedConnection);
}

void MosquittoClient::on_message(struct mosquitto*, void* self,
                                 const struct mosquitto_message* message) {
  auto* client = static_cast<MosquittoClient*>(self);
  if (client->finishing_ || message->topic == nullptr) return;
  const QByteArray payload(static_cast<const char*>(message->payload),
                           message->payload == nullptr ? 0 : message->payloadlen);
  const bool retained = message->retain;
  const bool marked = client->on_arrival && client->on_arrival(message->topic, payload, retained);
  const QString topic = QString::fromUtf8(message->topic);
  QMetaObject::invokeMethod(
      client,
      [client, topic, payload, retained, marked] {
        emit client->messageArrived(topic, payload, retained, marked);
      },
      Qt::QueuedConnection);
}

}  // namespace tessivo::mqtt
