// One connection to an MQTT broker, kept up by a network thread of its own: it connects, keeps
// the connection alive (also while the control's thread waits inside a script) and reconnects
// with a growing wait whenever the broker is away, refuses the connection or drops it. What arrives
// is handed to the object's thread through its event loop; publishing may be done from that thread
// at any time.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mqtt/MqttOptions.h"

struct mosquitto;
struct mosquitto_message;

namespace tessivo::mqtt {

class MosquittoClient : public QObject {
  Q_OBJECT

 public:
  struct Will {
    QString topic;
    QByteArray payload;
  };

  // Nothing connects before start().
  MosquittoClient(const MqttOptions& options, QByteArray password, QString client_id,
                  QString subscription, Will will, QObject* parent = nullptr);
  ~MosquittoClient() override;
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  // Applies the credentials, the TLS files and the will, and starts connecting; a broker that
  // is not there yet is tried again and again. Throws MqttError for settings the library
  // refuses (a TLS file it cannot load, a host name it cannot look up is not one of them).
  void start();
  // Publishes [last] on [topic] (retained), then disconnects and waits for the network thread to
  // end. Nothing is published after it.
  void finish(const QString& topic, const QByteArray& last);

  // Sends [payload] on [topic]; false, and nothing kept for later, while not connected.
  bool publish(const QString& topic, const QByteArray& payload, int qos, bool retain);
  bool isConnected() const { return connected_.load(); }

  // Called on the network thread with each message, before it is handed over: it must only
  // look, and be safe to call from another thread. What it answers is handed over with the
  // message ([marked] of messageArrived): what the owner noted as the message arrived.
  std::function<bool(const char* topic, const QByteArray& payload, bool retained)> on_arrival;

 signals:
  // The broker took the connection and the subscription is asked for.
  void connected();
  // The connection is gone; [why] in words. Reconnecting goes on by itself.
  void connectionLost(const QString& why);
  void messageArrived(const QString& topic, const QByteArray& payload, bool retained, bool marked);

 private:
  // The network thread: connects, serves the connection, waits and connects again.
  void run();
  // Waits [seconds] unless finish() comes first; false when it came.
  bool pause(unsigned seconds);

  static void on_connect(struct mosquitto* m, void* self, int rc);
  static void on_disconnect(struct mosquitto* m, void* self, int rc);
  static void on_message(struct mosquitto* m, void* self, const struct mosquitto_message* message);

  MqttOptions options_;
  QByteArray password_;
  QByteArray client_id_;
  QByteArray subscription_;
  Will will_;
  struct mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::mutex pause_mutex_;
  std::condition_variable pause_wake_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> finishing_{false};  // nothing more is published or handed over
  std::atomic<bool> closing_{false};    // the thread ends once the goodbye is out
  std::atomic<unsigned> delay_s_{1};    // the next wait before reconnecting
};

}  // namespace tessivo::mqtt
