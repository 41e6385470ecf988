/*
 * Gives web tests a server inside their own process, a JSON-RPC client to talk to it, and a plain
 * TCP exchange for raw HTTP requests. The harness starts the server on a loopback port the system
 * picks, and client() opens connections to that port. Network waits go through pump_until(),
 * because server and client need the same thread's events. RpcClient's message handler sorts what
 * arrives into answers and notifications, and the waiting calls search those lists. A setup step
 * that fails leaves its reason in failure_ and returns before ok_ is set.
 */
#include "WebHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslError>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace tessivo::web::testing {

// --- RpcClient -------------------------------------------------------------------------------

RpcClient::RpcClient(const QString& origin) : socket_(origin) {
  QObject::connect(
      &socket_, &QWebSocket::textMessageReceived, &socket_, [this](const QString& text) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        // A batch's answers, one array, are kept as {"batch": [...]} among the answers.
        const QJsonObject message =
            doc.isArray() ? QJsonObject{{QStringLiteral("batch"), doc.array()}} : doc.object();
        // A method without an id marks a notification; the rest count as answers, batches
        // included. arrivals_ keeps one order across both kinds: a method name for a notification,
        // "#7" for the answer to id 7, a bare "#" for a batch.
        if (message.contains(QLatin1String("method")) && !message.contains(QLatin1String("id"))) {
          notifications_.push_back(message);
          arrivals_.push_back(message.value(QLatin1String("method")).toString());
        } else {
          answers_.push_back(message);
          arrivals_.push_back(QStringLiteral("#") +
                              message.value(QLatin1String("id")).toVariant().toString());
        }
        // Called after the message is stored, so the callback already finds it in the lists.
        if (on_message) on_message(message);
      });
  // The harness makes its own self-signed certificate, which Qt reports as an error; unless
  // ignored, the TLS handshake would fail.
  QObject::connect(&socket_, &QWebSocket::sslErrors, &socket_,
                   [this](const QList<QSslError>&) { socket_.ignoreSslErrors(); });
}

RpcClient::~RpcClient() { socket_.abort(); }

bool RpcClient::open(const QString& url) {
  // Set when the attempt ends in a disconnect, so a refused upgrade ends the wait early. The
  // handler refers to this local, so it must be disconnected before returning.
  bool closed = false;
  const QMetaObject::Connection c =
      QObject::connect(&socket_, &QWebSocket::disconnected, &socket_, [&closed] { closed = true; });
  socket_.open(QUrl(url));
  pump_until([&] { return closed || socket_.state() == QAbstractSocket::ConnectedState; });
  QObject::disconnect(c);
  return socket_.state() == QAbstractSocket::ConnectedState;
}

bool RpcClient::connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }

bool RpcClient::wait_closed(int timeout_ms) {
  return pump_until([&] { return socket_.state() == QAbstractSocket::UnconnectedState; },
                    timeout_ms);
}

// Returns without waiting, so several calls can be under way at once; the id goes to answer()
// later. Empty params are left out of the call altogether.
int RpcClient::send_call(const QString& method, const QJsonObject& params) {
  const int id = next_id_++;
  QJsonObject call{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.isEmpty()) call.insert(QStringLiteral("params"), params);
  send_text(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
  return id;
}

bool RpcClient::answered(int id) const {
  // The default of -1 keeps an answer with a null or missing id, such as a batch, from being read
  // as id 0.
  for (const QJsonObject& a : answers_)
    if (a.value(QLatin1String("id")).toInt(-1) == id) return true;
  return false;
}

QJsonObject RpcClient::answer(int id, int timeout_ms) {
  // A lost connection ends the wait too, but the list is still searched afterwards, since the
  // answer may have come just before the close. Answers are not removed, so asking again gives the
  // same one; an empty object means none came.
  pump_until([&] { return answered(id) || !connected(); }, timeout_ms);
  for (const QJsonObject& a : answers_)
    if (a.value(QLatin1String("id")).toInt(-1) == id) return a;
  return {};
}

QJsonObject RpcClient::call(const QString& method, const QJsonObject& params, int timeout_ms) {
  return answer(send_call(method, params), timeout_ms);
}

void RpcClient::send_text(const QString& text) {
  socket_.sendTextMessage(text);
  socket_.flush();
}

// Finds the answer by position, not id, for text whose answer may carry no usable id, such as
// malformed JSON or a batch. With 3 answers held before, it returns the one at index 3, so no
// earlier call should still be waiting for its answer.
QJsonObject RpcClient::raw(const QString& text, int timeout_ms) {
  const std::size_t before = answers_.size();
  send_text(text);
  pump_until([&] { return answers_.size() > before || !connected(); }, timeout_ms);
  return answers_.size() > before ? answers_[before] : QJsonObject();
}

bool RpcClient::login(const QString& password) {
  const QJsonObject a = call(QStringLiteral("login"), {{"password", password}});
  return a.value(QLatin1String("result")).toObject().value(QLatin1String("logged_in")).toBool();
}

std::optional<QJsonObject> RpcClient::wait_notification(
    const QString& method, const std::function<bool(const QJsonObject&)>& match, int timeout_ms) {
  std::optional<QJsonObject> found;
  pump_until(
      [&] {
        // The search starts at the oldest one kept, so a notification that came before this call
        // counts, and it stays in the list. To wait for a new one, call clear() first.
        for (const QJsonObject& n : notifications_) {
          if (n.value(QLatin1String("method")).toString() != method) continue;
          const QJsonObject params = n.value(QLatin1String("params")).toObject();
          if (!match || match(params)) {
            found = params;
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return found;
}

// The answers stay, so answer() can still find the reply to a call sent earlier.
void RpcClient::clear() {
  notifications_.clear();
  arrivals_.clear();
}

// --- WebHarness ------------------------------------------------------------------------------

WebHarness::WebHarness(bool tls, WebOptions extra) {
  if (!base_.ok()) {
    failure_ = base_.failure();
    return;
  }
  WebOptions options = std::move(extra);
  // Address and port are set over whatever the caller passed. Port 0 asks the system for a free
  // one, which ws_url() and http_origin() read back from the server.
  options.address = QHostAddress(QHostAddress::LocalHost);
  options.port = 0;
  if (options.panel_folder.isEmpty()) options.panel_folder = QStringLiteral(TESSIVO_WEB_PANEL);
  if (tls) {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
      failure_ = QStringLiteral("the openssl program is not installed");
      return;
    }
    const QDir dir(base_.folder());
    options.certificate_file = dir.filePath(QStringLiteral("cert.pem"));
    options.key_file = dir.filePath(QStringLiteral("key.pem"));
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    // The -nodes option leaves the key without a passphrase, so nothing has to prompt for one.
    // Blocking on the process is fine here, as no server exists yet that needs events.
    make.start(openssl,
               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=localhost", "-keyout", options.key_file, "-out", options.certificate_file});
    if (!make.waitForFinished(60000) || make.exitStatus() != QProcess::NormalExit ||
        make.exitCode() != 0) {
      failure_ = QStringLiteral("openssl could not make a certificate");
      return;
    }
  }
  server_ = std::make_unique<WebServer>(core(), options);
  // Connected before start(), so lines logged during the start are kept as well.
  QObject::connect(server_.get(), &WebServer::logLine, server_.get(),
                   [this](const QString& line) { log_ << line; });
  try {
    server_->start();
  } catch (const std::exception& e) {
    failure_ = QString::fromLocal8Bit(e.what());
    return;
  }
  sim().clear_frame_log();
  ok_ = true;
}

// The server was built on core() and its log handler writes to log_, so it goes first, while both
// still exist, whatever the order of the members.
WebHarness::~WebHarness() { server_.reset(); }

QString WebHarness::ws_url() const {
  return QStringLiteral("%1://127.0.0.1:%2/rpc")
      .arg(server_->tls() ? "wss" : "ws")
      .arg(server_->port());
}

QString WebHarness::http_origin() const {
  return QStringLiteral("%1://127.0.0.1:%2")
      .arg(server_->tls() ? "https" : "http")
      .arg(server_->port());
}

// Sends the server's own origin, as a page it served would. Null when the connection or the login
// fails.
std::unique_ptr<RpcClient> WebHarness::client(bool log_in) {
  auto c = std::make_unique<RpcClient>(http_origin());
  if (!c->open(ws_url())) return nullptr;
  if (log_in && !c->login()) return nullptr;
  return c;
}

void WebHarness::write_script(const QString& name, const QByteArray& text) {
  base_.write_file(name, text);
}

QByteArray http_exchange(quint16 port, const QByteArray& request, int timeout_ms) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  if (!pump_until([&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeout_ms))
    return {};
  socket.write(request);
  socket.flush();
  QByteArray answer;
  // The answer is complete once its headers and Content-Length bytes are in, or the server
  // closed the connection.
  pump_until(
      [&] {
        answer += socket.readAll();
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (end >= 0) {
          const QByteArray head = answer.left(end).toLower();
          if (head.startsWith("http/1.1 101")) return true;  // switched: no body follows
          // The head was lowercased because header names may come in any case. The value starts 15
          // characters on, the length of "content-length:"; if it is the last header there is no
          // line end after it, and -1 takes the rest.
          const qsizetype at = head.indexOf("content-length:");
          if (at >= 0) {
            const qsizetype eol = head.indexOf("\r\n", at);
            const int length = head.mid(at + 15, eol < 0 ? -1 : eol - at - 15).trimmed().toInt();
            // The 4 is the blank line's "\r\n\r\n": headers ending at 120 with a length of 42 make
            // 166 bytes.
            if (answer.size() >= end + 4 + length) return true;
          }
        }
        // Without a Content-Length, only the server's close marks the end; otherwise the timeout
        // does, and what has arrived by then is returned.
        return socket.state() == QAbstractSocket::UnconnectedState;
      },
      timeout_ms);
  answer += socket.readAll();
  return answer;
}

}  // namespace tessivo::web::testing
