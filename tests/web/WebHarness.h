// A control core on the Maestro emulator with the web server in front of it, in the test
// process, and a JSON-RPC client over a real WebSocket.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/SimCore.h"
#include "sim/MaestroSim.h"
#include "tessivo/ControlCore.h"
#include "web/WebOptions.h"
#include "web/WebServer.h"

namespace tessivo::web::testing {

// The core on the emulator the server stands in front of, and its channels.
using api::testing::kPassword;
using api::testing::kSensorChannel;
using api::testing::kSensorReading;
using api::testing::kSwitchChannel;
using api::testing::kWaitMs;
using api::testing::pump_for;
using api::testing::pump_until;
using api::testing::target_frame;

class RpcClient {
 public:
  explicit RpcClient(const QString& origin = {});
  ~RpcClient();

  // Opens the WebSocket at [url]; false when the server refused or closed it.
  bool open(const QString& url);
  bool connected() const;
  // Waits for the connection to close.
  bool wait_closed(int timeout_ms = kWaitMs);
  QWebSocketProtocol::CloseCode close_code() const { return socket_.closeCode(); }

  // Sends a call and waits for its answer: the whole response object, or an empty object on
  // a timeout or a close.
  QJsonObject call(const QString& method, const QJsonObject& params = {}, int timeout_ms = kWaitMs);
  // Sends a call and returns its id without waiting.
  int send_call(const QString& method, const QJsonObject& params = {});
  // The answer to call [id], waiting for it.
  QJsonObject answer(int id, int timeout_ms = kWaitMs);
  bool answered(int id) const;
  // Sends [text] as it is, and waits for the next answer that is not a notification.
  QJsonObject raw(const QString& text, int timeout_ms = kWaitMs);
  void send_text(const QString& text);
  bool login(const QString& password = QString::fromLatin1(kPassword));

  // The notifications received so far, in order, and waiting for one.
  const std::vector<QJsonObject>& notifications() const { return notifications_; }
  std::optional<QJsonObject> wait_notification(
      const QString& method, const std::function<bool(const QJsonObject& params)>& match = {},
      int timeout_ms = kWaitMs);
  // The order in which answers (by id) and notifications (by method) arrived.
  const std::vector<QString>& arrivals() const { return arrivals_; }
  void clear();

  QWebSocket& socket() { return socket_; }
  // Called with every message as it arrives, also inside the server's own event handling (a
  // script's yields): what a test does there happens while the script runs.
  std::function<void(const QJsonObject& message)> on_message;

 private:
  QWebSocket socket_;
  int next_id_ = 1;
  std::vector<QJsonObject> answers_;
  std::vector<QJsonObject> notifications_;
  std::vector<QString> arrivals_;
};

class WebHarness {
 public:
  // [tls]: the server runs with a fresh self-signed certificate (needs the openssl program).
  explicit WebHarness(bool tls = false, WebOptions extra = {});
  ~WebHarness();

  bool ok() const { return ok_; }
  const QString& failure() const { return failure_; }
  ControlCore& core() { return base_.core(); }
  sim::MaestroSim& sim() { return base_.sim(); }
  WebServer& server() { return *server_; }
  QString folder() const { return base_.folder(); }
  QString ws_url() const;
  QString http_origin() const;
  QString panel_url() const { return server_->url(); }

  // A client, opened and (unless told otherwise) logged in.
  std::unique_ptr<RpcClient> client(bool log_in = true);
  void write_script(const QString& name, const QByteArray& text);
  // The log lines of the server so far.
  const QStringList& log() const { return log_; }

 private:
  api::testing::SimCore base_;
  std::unique_ptr<WebServer> server_;
  QStringList log_;
  bool ok_ = false;
  QString failure_;
};

// One HTTP exchange over a plain TCP connection: [request] as it is, the whole answer back.
QByteArray http_exchange(quint16 port, const QByteArray& request, int timeout_ms = kWaitMs);

}  // namespace tessivo::web::testing
