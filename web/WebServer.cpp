#include "web/WebServer.h"

#include <fcntl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "api/FrontEndSession.h"
#include "api/JsonRpc.h"
#include "web/HttpGate.h"
#include "web/SessionTokens.h"
#include "web/StopPeek.h"

namespace tessivo::web {

namespace {

using api::error_text;
using api::notification_text;
using api::Params;
using api::parse_request;
using api::result_text;
using api::RpcError;
using api::RpcRequest;
namespace rpc = api::rpc;

using Status = QHttpServerResponder::StatusCode;

constexpr const char* kRpcPath = "/rpc";
constexpr qint64 kMaxPanelFileBytes = 4 * 1024 * 1024;
constexpr qint64 kMaxKeyFileBytes = 1024 * 1024;
// Notifications to a connection whose reader has fallen this far behind are dropped, so that
// one stalled browser cannot fill the host's memory. Answers to its calls are always sent.
constexpr qint64 kMaxNotificationBacklog = 1024 * 1024;
constexpr int kMinPollRequestMs = 50;
constexpr int kMaxPollRequestMs = 60000;
constexpr int kDefaultPollRequestMs = 1000;

QString address_text(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ipv4 = address.toIPv4Address(&v4);
  if (v4) return QHostAddress(ipv4).toString();
  QHostAddress plain = address;
  plain.setScopeId(QString());
  return plain.toString();
}

// An address as it appears in a Host header or an URL.
QString host_text(const QHostAddress& address) {
  const QString text = address_text(address);
  return text.contains(QLatin1Char(':')) ? QLatin1Char('[') + text + QLatin1Char(']') : text;
}

bool is_any(const QHostAddress& address) {
  return address == QHostAddress(QHostAddress::Any) ||
         address == QHostAddress(QHostAddress::AnyIPv4) ||
         address == QHostAddress(QHostAddress::AnyIPv6);
}

QByteArray content_type(const QString& file) {
  const QString suffix = QFileInfo(file).suffix().toLower();
  if (suffix == QLatin1String("html")) return "text/html; charset=utf-8";
  if (suffix == QLatin1String("js")) return "text/javascript; charset=utf-8";
  if (suffix == QLatin1String("css")) return "text/css; charset=utf-8";
  if (suffix == QLatin1String("svg")) return "image/svg+xml";
  if (suffix == QLatin1String("png")) return "image/png";
  if (suffix == QLatin1String("ico")) return "image/x-icon";
  if (suffix == QLatin1String("json")) return "application/json";
  return "application/octet-stream";
}

// Every answer carries the same guards: the panel loads only its own files, talks only to its
// own server and is never shown inside another site's page.
void respond(QHttpServerResponder& responder, const QByteArray& body, const QByteArray& type,
             Status status) {
  responder.write(body,
                  {{"Content-Type", type},
                   {"Cache-Control", "no-cache"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"X-Frame-Options", "DENY"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Content-Security-Policy",
                    "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"}},
                  status);
}

bool has_token(const QByteArray& header, const QByteArray& token) {
  for (const QByteArray& part : header.split(','))
    if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
  return false;
}

bool is_websocket_upgrade(const QHttpServerRequest& request) {
  return request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0 &&
         has_token(request.value("connection"), "upgrade");
}

// The TLS key, read only from a file of this user's that nobody else can read, as the
// password key and the MQTT password file are.
QByteArray read_key_file(const QString& path) {
  const std::string name = path.toStdString();
  auto fail = [&name](const std::string& why) { return WebError("the key " + name + " " + why); };
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw fail("is a symbolic link; name the file itself");
    throw fail(std::string("cannot be opened: ") + std::strerror(errno));
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    throw fail("cannot be read");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw fail(std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail("is not a regular file");
  if (st.st_uid != ::geteuid()) throw fail("belongs to another user");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw fail("can be read or written by others; make it private with: chmod 600 " + name);
  if (st.st_size > kMaxKeyFileBytes) throw fail("is too long for a key file");
  return file.readAll();
}

// OpenSSL's libcrypto, loaded only to check a TLS key against its certificate: a host that
// serves no TLS never maps it (Qt's TLS backend loads it anyway once TLS is used).
class LibCrypto {
 public:
  LibCrypto() : handle_(::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    ok_ = find(bio_new_mem_buf, "BIO_new_mem_buf") && find(bio_free, "BIO_free") &&
          find(read_x509, "PEM_read_bio_X509") && find(read_key, "PEM_read_bio_PrivateKey") &&
          find(check_key, "X509_check_private_key") && find(pkey_free, "EVP_PKEY_free") &&
          find(x509_free, "X509_free") && find(clear_error, "ERR_clear_error");
  }
  ~LibCrypto() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  LibCrypto(const LibCrypto&) = delete;
  LibCrypto& operator=(const LibCrypto&) = delete;
  bool ok() const { return ok_; }

  decltype(&BIO_new_mem_buf) bio_new_mem_buf = nullptr;
  decltype(&BIO_free) bio_free = nullptr;
  decltype(&PEM_read_bio_X509) read_x509 = nullptr;
  decltype(&PEM_read_bio_PrivateKey) read_key = nullptr;
  decltype(&X509_check_private_key) check_key = nullptr;
  decltype(&EVP_PKEY_free) pkey_free = nullptr;
  decltype(&X509_free) x509_free = nullptr;
  decltype(&ERR_clear_error) clear_error = nullptr;

 private:
  template <typename F>
  bool find(F& function, const char* name) {
    function = reinterpret_cast<F>(::dlsym(handle_, name));
    return function != nullptr;
  }

  void* handle_;
  bool ok_ = false;
};

// Whether the private key in [key_pem] is the one of the certificate in [certificate_pem];
// nothing when libcrypto is not there to tell.
std::optional<bool> key_matches_certificate(const QByteArray& certificate_pem,
                                            const QByteArray& key_pem) {
  const LibCrypto crypto;
  if (!crypto.ok()) return std::nullopt;
  BIO* cert_bio =
      crypto.bio_new_mem_buf(certificate_pem.constData(), static_cast<int>(certificate_pem.size()));
  BIO* key_bio = crypto.bio_new_mem_buf(key_pem.constData(), static_cast<int>(key_pem.size()));
  X509* certificate = cert_bio ? crypto.read_x509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? crypto.read_key(key_bio, nullptr, nullptr, nullptr) : nullptr;
  const bool matches =
      certificate != nullptr && key != nullptr && crypto.check_key(certificate, key) == 1;
  if (key != nullptr) crypto.pkey_free(key);
  if (certificate != nullptr) crypto.x509_free(certificate);
  if (key_bio != nullptr) crypto.bio_free(key_bio);
  if (cert_bio != nullptr) crypto.bio_free(cert_bio);
  crypto.clear_error();
  return matches;
}

// The HTTP side, as Qt HttpServer hands requests over.
class HttpFront final : public QAbstractHttpServer {
 public:
  std::function<bool(const QHttpServerRequest&, QTcpSocket*)> on_request;
  std::function<void(const QHttpServerRequest&, QTcpSocket*)> on_refused;
  static QHttpServerResponder responder(const QHttpServerRequest& request, QTcpSocket* socket) {
    return makeResponder(request, socket);
  }

 protected:
  // For a WebSocket upgrade, true takes the connection over to the WebSocket side; false
  // refuses it, and missingHandler answers why before the connection is closed.
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    return on_request(request, socket);
  }
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
    on_refused(request, socket);
  }
};

}  // namespace

struct WebServer::Impl {
  struct Session {
    int id = 0;
    std::unique_ptr<QWebSocket> socket;
    QPointer<QTcpSocket> tcp;  // the connection under it, for the look at waiting bytes
    QString peer;
    QString sender;  // who its calls are told as caused by: "web <address>:<port>"
    bool logged_in = false;
    QString token;  // the session token it logged in with or was given; revoked at log-out
    bool stop_seen = false;  // a wait found this connection's stop before it was read
    // The batches whose calls are not all answered yet, by their number: the answers so far and
    // how many calls are still out.
    struct Batch {
      QStringList answers;
      int outstanding = 0;
    };
    std::map<int, Batch> batches;
    // Messages that came while a script ran and were not read before its end (they came in the
    // last moments of a wait): the next this many are taken as sent while it ran.
    int sent_while_running = 0;
    QTimer login_deadline;
    int waiting_calls = 0;  // calls of this connection waiting their turn
    // Its reader has fallen behind: its messages are not taken until it catches up, and it is
    // closed when it has not by the end of the grace time.
    bool stalled = false;
    QTimer stall_deadline;
    // Readings asked for: the channels, the interval asked and the one granted.
    QList<int> readings;
    int asked_interval_ms = 0;
    int interval_ms = 0;
    qint64 next_due_ms = 0;
  };
  struct Queued {
    int session;
    RpcRequest request;
  };
  struct Refusal {
    Status status;
    QString reason;
  };

  Impl(WebServer& owner, ControlCore& core, WebOptions options)
      : owner(owner),
        core(core),
        options(std::move(options)),
        front_end(
            core, this->options.api, [this](const api::Notice& notice) { notify(notice); },
            [this] { return stop_waiting(); }) {}

  WebServer& owner;
  ControlCore& core;
  WebOptions options;
  api::FrontEndSession front_end;
  api::Api& api = front_end.api();
  api::CallQueue& calls = front_end.calls();
  std::unique_ptr<HttpGate> gate;
  std::unique_ptr<HttpFront> http;
  QTcpServer* listener = nullptr;  // owned by http
  quint16 port = 0;
  bool tls = false;
  QSet<QString> hosts;  // Host header values served, lower case

  std::map<int, std::unique_ptr<Session>> sessions;
  qint64 queued_bytes = 0;  // of the messages of all calls waiting their turn
  int next_session = 1;
  int next_batch = 1;
  std::vector<QPointer<QTcpSocket>> upgraded;  // handed to the WebSocket side, not yet sessions
  std::optional<Refusal> refusal;              // why the last upgrade was refused
  SessionTokens tokens;

  QTimer poll_timer;

  void log(const QString& line) { emit owner.logLine(line); }
  Session* find(int id) {
    const auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.get();
  }

  // --- start -------------------------------------------------------------------------------
  void start();
  void load_tls(QSslConfiguration& configuration) const;
  void collect_hosts();

  // --- HTTP --------------------------------------------------------------------------------
  bool on_request(const QHttpServerRequest& request, QTcpSocket* socket);
  void on_refused(const QHttpServerRequest& request, QTcpSocket* socket);
  std::optional<Refusal> check_upgrade(const QHttpServerRequest& request, int& evict);
  void serve_file(const QHttpServerRequest& request, QTcpSocket* socket);

  // --- WebSocket sessions ------------------------------------------------------------------
  void take_connections();
  void remove_session(int id);
  void send(Session& s, const QString& text);
  void answer(Session& s, const RpcRequest& r, const QJsonValue& result) {
    reply(s, r, r.has_id ? result_text(r.id, result) : QString());
  }
  void refuse(Session& s, const RpcRequest& r, const RpcError& e) {
    reply(s, r, r.has_id ? error_text(r.id, e) : QString());
  }
  // Every call ends here once, answered with [text] or (a notification: empty) not: on its own
  // it is sent; in a batch it waits for the batch's other calls, and the batch's answers go as
  // one array when the last is in.
  void reply(Session& s, const RpcRequest& r, const QString& text);
  void on_text(int id, const QString& text);
  void take_call(Session& s, RpcRequest r, bool sent_while_running, qint64 cost);
  void login(Session& s, const RpcRequest& r);
  void logout(Session& s, const RpcRequest& r);
  bool known(const QString& method) const;

  // --- calls in order ----------------------------------------------------------------------
  void execute(int id, const RpcRequest& r);
  QJsonValue dispatch(Session& s, const RpcRequest& r);

  // --- notifications -----------------------------------------------------------------------
  void notify(const api::Notice& notice);
  void note_unread_at_script_end();
  void notify(const QString& method, const QJsonObject& params);
  bool stop_waiting();

  // --- readings ----------------------------------------------------------------------------
  QJsonValue subscribe(Session& s, const QJsonObject& params);
  void regrant();
  void poll();
};

// --- start ---------------------------------------------------------------------------------

void WebServer::Impl::load_tls(QSslConfiguration& configuration) const {
  if (!QSslSocket::supportsSsl())
    throw WebError("TLS is not available: Qt found no TLS backend (OpenSSL) on this system");
  const QList<QSslCertificate> chain =
      QSslCertificate::fromPath(options.certificate_file, QSsl::Pem);
  if (chain.isEmpty())
    throw WebError("no PEM certificate in " + options.certificate_file.toStdString());
  const QByteArray pem = read_key_file(options.key_file);
  QSslKey key;
  for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
    key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) break;
  }
  if (key.isNull())
    throw WebError("no unencrypted PEM private key (RSA, EC or DSA) in " +
                   options.key_file.toStdString());
  if (key_matches_certificate(chain.first().toPem(), pem) == false)
    throw WebError("the key " + options.key_file.toStdString() +
                   " does not belong to the certificate " + options.certificate_file.toStdString() +
                   ": every TLS handshake would fail");
  configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificateChain(chain);
  configuration.setPrivateKey(key);
  configuration.setProtocol(QSsl::TlsV1_2OrLater);
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
}

void WebServer::Impl::collect_hosts() {
  QStringList names = {QStringLiteral("localhost")};
  if (is_any(options.address)) {
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) names << host_text(a);
    const QString machine = QSysInfo::machineHostName();
    if (!machine.isEmpty()) names << machine << machine + QStringLiteral(".local");
  } else {
    names << host_text(options.address);
  }
  names << options.extra_hosts;
  const quint16 default_port = tls ? 443 : 80;
  hosts.clear();
  for (const QString& name : names) {
    const QString lower = name.trimmed().toLower();
    if (lower.isEmpty()) continue;
    hosts.insert(lower + QLatin1Char(':') + QString::number(port));
    if (port == default_port) hosts.insert(lower);
  }
}

void WebServer::Impl::start() {
  if (http) throw WebError("the web server is started already");
  if (options.certificate_file.isEmpty() != options.key_file.isEmpty())
    throw WebError("TLS needs both a certificate file and a key file");
  if (options.api.max_message_chars < 1024 || options.max_connections < 1)
    throw WebError("the message limit must be at least 1024 characters and one connection");
  const HttpLimits& h = options.http;
  if (h.max_head_bytes < 1024 || h.head_deadline_ms < 1 || h.idle_deadline_ms < 1 ||
      h.max_connections < 1 || h.max_per_address < 1 || options.max_unauthenticated < 1 ||
      options.max_unauthenticated_per_address < 1 || options.max_waiting_calls < 1 ||
      options.max_waiting_bytes < options.api.max_message_chars || options.max_unsent_bytes < 1 ||
      options.unsent_grace_ms < 1)
    throw WebError("the web server's limits must be positive (a head of at least 1024 bytes, "
                   "waiting bytes of at least one message)");
  if (!options.panel_folder.isEmpty() &&
      !QFileInfo(options.panel_folder + QStringLiteral("/index.html")).isFile())
    throw WebError("no index.html in the panel folder " + options.panel_folder.toStdString());

  tls = !options.certificate_file.isEmpty();
  QSslConfiguration configuration;
  if (tls) load_tls(configuration);

  auto front = std::make_unique<HttpFront>();
  front->on_request = [this](const QHttpServerRequest& r, QTcpSocket* s) {
    return on_request(r, s);
  };
  front->on_refused = [this](const QHttpServerRequest& r, QTcpSocket* s) { on_refused(r, s); };
  gate = std::make_unique<HttpGate>(options.http, [this](const QString& line) { log(line); });
  QTcpServer* server = nullptr;
  if (tls) {
    auto* ssl = new GatedServer<QSslServer>(*gate, [this](const QString& line) { log(line); },
                                            front.get());
    ssl->setSslConfiguration(configuration);
    server = ssl;
  } else {
    server = new GatedServer<QTcpServer>(*gate, [this](const QString& line) { log(line); },
                                         front.get());
  }
  // Connections still in their TLS handshake wait here, at most this many.
  server->setMaxPendingConnections(options.http.max_connections);
  if (!server->listen(options.address, options.port))
    throw WebError("cannot listen on " + host_text(options.address).toStdString() + ":" +
                   std::to_string(options.port) + ": " + server->errorString().toStdString());
  front->bind(server);
  QObject::connect(front.get(), &QAbstractHttpServer::newWebSocketConnection, &owner,
                   [this] { take_connections(); });
  listener = server;
  port = server->serverPort();
  http = std::move(front);
  collect_hosts();
  front_end.start();
}

// --- HTTP ----------------------------------------------------------------------------------

std::optional<WebServer::Impl::Refusal> WebServer::Impl::check_upgrade(
    const QHttpServerRequest& request, int& evict) {
  const QString host = QString::fromLatin1(request.value("host")).trimmed().toLower();
  if (!hosts.contains(host))
    return Refusal{Status::MisdirectedRequest,
                   QStringLiteral("Host \"%1\" is not this server").arg(api::log_text(host))};
  if (request.url().path() != QLatin1String(kRpcPath))
    return Refusal{
        Status::NotFound,
        QStringLiteral("no WebSocket endpoint at %1").arg(api::log_text(request.url().path()))};
  // A browser always sends the Origin of the page that opens a WebSocket; it must be a page of
  // this server. A client that is not a browser sends none (or any it likes): the password
  // is what keeps it out.
  const QByteArray origin = request.value("origin");
  const QString expected = (tls ? QStringLiteral("https://") : QStringLiteral("http://")) + host;
  if (!origin.isEmpty() && QString::fromLatin1(origin).trimmed().toLower() != expected)
    return Refusal{Status::Forbidden, QStringLiteral("Origin \"%1\" is not a page of this server")
                                          .arg(api::log_text(QString::fromLatin1(origin)))};
  // An address whose logins are refused gets no connection either.
  const QString peer = address_text(request.remoteAddress());
  if (core.loginRefused(peer))
    return Refusal{Status::TooManyRequests,
                   QStringLiteral("logins from %1 are refused for now").arg(peer)};
  // Upgrades still in their WebSocket handshake count too (as not logged in); those that
  // failed it do not.
  int handshaking = 0;
  int waiting_from_peer = 0;
  for (const QPointer<QTcpSocket>& p : upgraded) {
    if (p.isNull() || p->state() != QAbstractSocket::ConnectedState) continue;
    ++handshaking;
    if (address_text(p->peerAddress()) == peer) ++waiting_from_peer;
  }
  int waiting = handshaking;
  int oldest_waiting = 0;  // the session that has waited longest for its login
  for (const auto& [id, s] : sessions) {
    if (s->logged_in) continue;
    ++waiting;
    if (s->peer == peer) ++waiting_from_peer;
    if (oldest_waiting == 0) oldest_waiting = id;  // ids grow with time
  }
  if (waiting_from_peer >= options.max_unauthenticated_per_address)
    return Refusal{Status::TooManyRequests,
                   QStringLiteral("%1 connections from %2 wait for their login already")
                       .arg(waiting_from_peer)
                       .arg(peer)};
  const int open = static_cast<int>(sessions.size()) + handshaking;
  // A newcomer pushes out the connection that has waited longest for its login, never a
  // logged-in one.
  if (open >= options.max_connections || waiting >= options.max_unauthenticated) {
    if (oldest_waiting == 0)
      return Refusal{Status::ServiceUnavailable,
                     QStringLiteral("%1 connections are open already").arg(open)};
    evict = oldest_waiting;
  }
  return std::nullopt;
}

bool WebServer::Impl::on_request(const QHttpServerRequest& request, QTcpSocket* socket) {
  if (is_websocket_upgrade(request)) {
    int evict = 0;
    refusal = check_upgrade(request, evict);
    if (refusal) return false;
    if (Session* pushed = find(evict)) {
      log(QStringLiteral("Web connection pushed out from %1: it has not logged in and a new "
                         "one came")
              .arg(pushed->peer));
      // Counted as a failed login, as one that waits out the deadline is: addresses that
      // keep pushing each other out run into the refusal too.
      core.countLoginFailure(pushed->peer);
      pushed->socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                            QStringLiteral("no login yet and the slots are full"));
      remove_session(evict);
    }
    std::erase_if(upgraded, [](const QPointer<QTcpSocket>& p) {
      return p.isNull() || p->state() != QAbstractSocket::ConnectedState;
    });
    upgraded.emplace_back(socket);
    gate->release(socket);
    return true;
  }
  serve_file(request, socket);
  return true;
}

void WebServer::Impl::on_refused(const QHttpServerRequest& request, QTcpSocket* socket) {
  const Refusal why = refusal.value_or(Refusal{Status::BadRequest, QStringLiteral("refused")});
  refusal.reset();
  log(QStringLiteral("Web connection refused from %1: %2")
          .arg(address_text(request.remoteAddress()), why.reason));
  QHttpServerResponder responder = HttpFront::responder(request, socket);
  respond(responder, why.reason.toUtf8() + '\n', "text/plain; charset=utf-8", why.status);
}

void WebServer::Impl::serve_file(const QHttpServerRequest& request, QTcpSocket* socket) {
  QHttpServerResponder responder = HttpFront::responder(request, socket);
  auto plain = [&responder](const QByteArray& text, Status status) {
    respond(responder, text + '\n', "text/plain; charset=utf-8", status);
  };
  const QString host = QString::fromLatin1(request.value("host")).trimmed().toLower();
  if (!hosts.contains(host)) return plain("not this server", Status::MisdirectedRequest);
  if (request.method() != QHttpServerRequest::Method::Get)
    return plain("only GET is served", Status::MethodNotAllowed);
  const QString path = request.url().path();
  if (path == QLatin1String(kRpcPath))
    return plain("the API is a WebSocket: upgrade to it", Status::UpgradeRequired);
  // The panel is one flat folder of plain names: nothing outside it can be named.
  static const QRegularExpression kPlainName(QStringLiteral("^/[A-Za-z0-9][A-Za-z0-9_.-]{0,99}$"));
  // The JavaScript libraries the system has installed are served under /javascript/, as
  // Debian's web applications serve /usr/share/javascript: only the ones the panel uses, and
  // only the plain files at the top of each.
  static const QRegularExpression kLibraryFile(
      QStringLiteral("^/javascript/(dygraphs)/([A-Za-z0-9][A-Za-z0-9_.-]{0,99})$"));
  QString folder = options.panel_folder;
  QString name = path == QLatin1String("/") ? QStringLiteral("index.html") : path.mid(1);
  if (const QRegularExpressionMatch library = kLibraryFile.match(path); library.hasMatch()) {
    folder = options.javascript_folder.isEmpty()
                 ? QString()
                 : options.javascript_folder + QLatin1Char('/') + library.captured(1);
    name = library.captured(2);
  } else if (path != QLatin1String("/") && !kPlainName.match(path).hasMatch()) {
    return plain("not found", Status::NotFound);
  }
  if (folder.isEmpty() || name.contains(QLatin1String("..")))
    return plain("not found", Status::NotFound);
  QFile file(folder + QLatin1Char('/') + name);
  if (!QFileInfo(file).isFile() || file.size() > kMaxPanelFileBytes ||
      !file.open(QIODevice::ReadOnly))
    return plain("not found", Status::NotFound);
  respond(responder, file.readAll(), content_type(name), Status::Ok);
}

// --- WebSocket sessions --------------------------------------------------------------------

void WebServer::Impl::take_connections() {
  while (http->hasPendingWebSocketConnections()) {
    std::unique_ptr<QWebSocket> socket = http->nextPendingWebSocketConnection();
    if (!socket) break;
    auto s = std::make_unique<Session>();
    s->id = next_session++;
    s->peer = address_text(socket->peerAddress());
    s->sender =
        QStringLiteral("web %1:%2").arg(host_text(socket->peerAddress())).arg(socket->peerPort());
    for (auto it = upgraded.begin(); it != upgraded.end(); ++it) {
      QTcpSocket* tcp = it->data();
      if (tcp != nullptr && tcp->peerPort() == socket->peerPort() &&
          tcp->peerAddress() == socket->peerAddress()) {
        s->tcp = tcp;
        upgraded.erase(it);
        break;
      }
    }
    // Twice the message limit in UTF-8 and then some: a longer message is not even taken in
    // (the connection is closed with 1009); up to that, it is answered with an error.
    const quint64 hard_limit = static_cast<quint64>(options.api.max_message_chars) * 4 + 4096;
    socket->setMaxAllowedIncomingMessageSize(hard_limit);
    socket->setMaxAllowedIncomingFrameSize(hard_limit);
    const int id = s->id;
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived, &owner,
                     [this, id](const QString& text) { on_text(id, text); });
    QObject::connect(
        socket.get(), &QWebSocket::binaryMessageReceived, &owner, [this, id](const QByteArray&) {
          if (Session* s = find(id))
            send(*s, error_text(QJsonValue::Null, {rpc::kInvalidRequest,
                                                   QStringLiteral("send text messages (JSON)")}));
        });
    QObject::connect(socket.get(), &QWebSocket::disconnected, &owner, [this, id] {
      // Not from inside the socket's own signal.
      QTimer::singleShot(0, &owner, [this, id] { remove_session(id); });
    });
    const int deadline = core.loginPolicy().deadline_ms;
    if (deadline > 0) {
      s->login_deadline.setSingleShot(true);
      QObject::connect(&s->login_deadline, &QTimer::timeout, &owner, [this, id] {
        Session* s = find(id);
        if (s == nullptr || s->logged_in) return;
        log(QStringLiteral("Web login timed out from %1").arg(s->peer));
        // Counted as a failed login: an address that only holds connections open runs into
        // the same refusal as one that guesses.
        core.countLoginFailure(s->peer);
        s->socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                         QStringLiteral("no login in time"));
      });
      s->login_deadline.start(deadline);
    }
    s->stall_deadline.setSingleShot(true);
    QObject::connect(&s->stall_deadline, &QTimer::timeout, &owner, [this, id] {
      Session* s = find(id);
      if (s == nullptr || !s->stalled) return;
      log(QStringLiteral("Web connection closed from %1: its answers are not read (%2 bytes)")
              .arg(s->peer)
              .arg(s->socket->bytesToWrite()));
      s->socket->abort();
    });
    QObject::connect(socket.get(), &QWebSocket::bytesWritten, &owner, [this, id] {
      Session* s = find(id);
      if (s == nullptr || !s->stalled ||
          s->socket->bytesToWrite() > options.max_unsent_bytes / 2)
        return;
      s->stalled = false;
      s->stall_deadline.stop();
    });
    s->socket = std::move(socket);
    log(QStringLiteral("Web connection from %1").arg(s->peer));
    sessions.emplace(id, std::move(s));
  }
}

void WebServer::Impl::send(Session& s, const QString& text) {
  if (s.stalled) return;
  s.socket->sendTextMessage(text);
  if (s.socket->bytesToWrite() <= options.max_unsent_bytes) return;
  s.stalled = true;
  s.stall_deadline.start(options.unsent_grace_ms);
}

void WebServer::Impl::remove_session(int id) {
  const auto it = sessions.find(id);
  if (it == sessions.end()) return;
  std::unique_ptr<Session> s = std::move(it->second);
  sessions.erase(it);
  log(QStringLiteral("Web connection closed from %1").arg(s->peer));
  QObject::disconnect(s->socket.get(), nullptr, &owner, nullptr);
  s->socket.release()->deleteLater();
  if (!s->readings.isEmpty()) regrant();
}

bool WebServer::Impl::known(const QString& method) const {
  return api.has(method) || method == QLatin1String("login") ||
         method == QLatin1String("logout") ||
         method == QLatin1String("readings.subscribe") ||
         method == QLatin1String("readings.unsubscribe");
}

void WebServer::Impl::on_text(int id, const QString& text) {
  Session* s = find(id);
  if (s == nullptr) return;
  if (s->stalled) return;  // not taken: it does not read what it is sent
  const bool sent_while_running = s->sent_while_running > 0;
  if (sent_while_running) --s->sent_while_running;
  if (text.size() > options.api.max_message_chars) {
    send(*s,
         error_text(QJsonValue::Null, {rpc::kMessageTooLarge,
                                       QStringLiteral("message of %1 characters; the limit is %2")
                                           .arg(text.size())
                                           .arg(options.api.max_message_chars)}));
    return;
  }
  api::RpcMessage message = api::parse_message(text);
  int batch = 0;
  if (message.batch) {
    batch = next_batch++;
    s->batches[batch].outstanding = static_cast<int>(message.entries.size());
  }
  // What a waiting call holds of the message, shared by the calls of a batch.
  const qint64 cost = (static_cast<qint64>(text.size()) * 2) /
                          static_cast<qint64>(message.entries.size()) +
                      256;
  for (api::RpcEntry& entry : message.entries) {
    // A call may have served events: the connection may be gone by now.
    s = find(id);
    if (s == nullptr) return;
    if (!entry.request) {
      RpcRequest r;
      r.batch = batch;
      r.has_id = !entry.id.isUndefined();
      r.id = entry.id;
      refuse(*s, r, entry.error);
      continue;
    }
    entry.request->batch = batch;
    take_call(*s, std::move(*entry.request), sent_while_running, cost);
  }
}

void WebServer::Impl::reply(Session& s, const RpcRequest& r, const QString& text) {
  if (r.batch == 0) {
    if (!text.isEmpty()) send(s, text);
    return;
  }
  const auto it = s.batches.find(r.batch);
  if (it == s.batches.end()) return;
  if (!text.isEmpty()) it->second.answers << text;
  if (--it->second.outstanding > 0) return;
  // A batch of notifications only is not answered at all.
  const QStringList answers = std::move(it->second.answers);
  s.batches.erase(it);
  if (!answers.isEmpty()) send(s, api::batch_text(answers));
}

void WebServer::Impl::take_call(Session& s, RpcRequest r, bool sent_while_running, qint64 cost) {
  const int id = s.id;
  if (r.method == QLatin1String("login")) return login(s, r);
  if (r.method == QLatin1String("logout") && s.logged_in) return logout(s, r);
  if (!known(r.method))
    return refuse(
        s, r, {rpc::kMethodNotFound, QStringLiteral("no method \"%1\"").arg(r.method.left(60))});
  if (!s.logged_in)
    return refuse(s, r, {rpc::kNotLoggedIn, QStringLiteral("log in first (method \"login\")")});
  RpcRequest call = r;
  bool wait = false;
  try {
    wait = api::take_wait(call.params);
  } catch (const RpcError& e) {
    return refuse(s, r, e);
  }
  if (api::is_stop_method(r.method)) {
    // At once, also while a script runs: the stop is what it is waited on for.
    QJsonValue result;
    try {
      result = front_end.call(s.sender, call.method, call.params);
    } catch (const RpcError& e) {
      return refuse(s, r, e);
    }
    // A stop seen during a script's wait stopped the script then.
    QJsonObject o = result.toObject();
    const QString key = r.method == QLatin1String("script.stop") ? QStringLiteral("stopping")
                                                                  : QStringLiteral("scriptStopped");
    o.insert(key, o.value(key).toBool() || s.stop_seen);
    s.stop_seen = false;
    return answer(s, r, o);
  }
  // Every other call waits its turn; while a script runs only when asked to. One sent while a
  // script ran is refused even when the script has ended since (it came during a wait).
  if (sent_while_running && !wait) return refuse(s, r, api::script_running_error());
  // What waits is bounded, per connection and in all: a call beyond is refused at once.
  if (s.waiting_calls >= options.max_waiting_calls)
    return refuse(s, r,
                  {rpc::kTooManyWaiting, QStringLiteral("%1 calls of this connection wait already")
                                             .arg(s.waiting_calls)});
  if (queued_bytes + cost > options.max_waiting_bytes)
    return refuse(s, r,
                  {rpc::kTooManyWaiting,
                   QStringLiteral("calls of %1 bytes wait already").arg(queued_bytes)});
  ++s.waiting_calls;
  queued_bytes += cost;
  auto done = [this, id, cost] {
    queued_bytes -= cost;
    if (Session* waiting = find(id)) --waiting->waiting_calls;
  };
  calls.push({[this, id, call, done] {
                done();
                execute(id, call);
              },
              [this, id, call, done](const RpcError& e) {
                done();
                if (Session* waiting = find(id)) refuse(*waiting, call, e);
              },
              wait, front_end.api().reads_channel(call.method, call.params)});
}

void WebServer::Impl::login(Session& s, const RpcRequest& r) {
  if (s.logged_in)
    return refuse(s, r, {rpc::kAlreadyLoggedIn, QStringLiteral("this connection is logged in")});
  QString password;
  QString token;
  bool by_token = false;
  bool keep = false;
  try {
    const Params params(r.params);
    params.allow_only({"password", "token", "session"});
    if (params.has("token")) {
      if (params.has("password") || params.has("session"))
        throw RpcError{rpc::kInvalidParams,
                       QStringLiteral("log in with a password or with a token, not both")};
      by_token = true;
      token = params.text("token", 256);
    } else {
      password = params.text("password", 1024);
      keep = params.has("session") && params.boolean("session");
    }
  } catch (const RpcError& e) {
    return refuse(s, r, e);
  }
  // A token that is not (or no longer) one counts as a failed login, as a wrong password does.
  const bool accepted = by_token ? !core.loginRefused(s.peer) && tokens.valid(token)
                                 : core.checkLogin(password, s.peer);
  if (by_token && !accepted) core.countLoginFailure(s.peer);
  const QString how = by_token ? QStringLiteral(" (session token)") : QString();
  if (!accepted) {
    log(QStringLiteral("Web login failed from %1%2").arg(s.peer, how));
    // Answered with the same words whatever failed: a wrong password or token, or logins from
    // this address refused for a while after repeated failures. The connection goes.
    refuse(s, r, {rpc::kLoginFailed, QStringLiteral("login failed")});
    s.socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login failed"));
    return;
  }
  s.logged_in = true;
  s.login_deadline.stop();
  QJsonObject result{{QStringLiteral("logged_in"), true}};
  if (by_token) {
    s.token = token;
  } else if (keep) {
    s.token = tokens.issue();
    result.insert(QStringLiteral("token"), s.token);
    result.insert(QStringLiteral("expires_in_s"), tokens.lifetime_ms() / 1000);
  }
  log(QStringLiteral("Web login from %1%2").arg(s.peer, how));
  answer(s, r, result);
}

// Revokes the connection's session token, answers, and closes the connection.
void WebServer::Impl::logout(Session& s, const RpcRequest& r) {
  try {
    const Params params(r.params);
    params.allow_only({});
  } catch (const RpcError& e) {
    return refuse(s, r, e);
  }
  const bool revoked = !s.token.isEmpty() && tokens.revoke(s.token);
  s.token.clear();
  s.logged_in = false;
  log(QStringLiteral("Web logout from %1").arg(s.peer));
  answer(s, r,
         QJsonObject{{QStringLiteral("logged_out"), true}, {QStringLiteral("revoked"), revoked}});
  s.socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("logged out"));
}

// --- calls in order ------------------------------------------------------------------------

void WebServer::Impl::execute(int id, const RpcRequest& r) {
  Session* s = find(id);
  if (s == nullptr) return;  // its connection closed while the call waited
  QString text;
  try {
    const QJsonValue result = dispatch(*s, r);
    text = result_text(r.id, result);
  } catch (const RpcError& e) {
    text = error_text(r.id, e);
  } catch (const std::exception& e) {
    text = error_text(r.id, {rpc::kInternalError, refusalReason(e)});
  }
  // The call may have served events: the connection may be gone by now.
  s = find(id);
  if (s != nullptr) reply(*s, r, r.has_id ? text : QString());
}

QJsonValue WebServer::Impl::dispatch(Session& s, const RpcRequest& r) {
  if (r.method == QLatin1String("readings.subscribe")) return subscribe(s, r.params);
  if (r.method == QLatin1String("readings.unsubscribe")) {
    const Params params(r.params);
    params.allow_only({});
    s.readings.clear();
    regrant();
    return QJsonObject{{QStringLiteral("channels"), QJsonArray()}};
  }
  return front_end.call(s.sender, r.method, r.params);
}

// --- notifications -------------------------------------------------------------------------

// The control's one stream, as the connections see it: everything but the readings taken by
// anyone (a connection asks for its own with readings.subscribe) and the devices' moving state.
void WebServer::Impl::notify(const api::Notice& notice) {
  if (notice.name == QLatin1String("event.PositionRead") ||
      notice.name == QLatin1String("event.SensorRead") ||
      notice.name == QLatin1String("event.DeviceMoving"))
    return;
  if (notice.name == QLatin1String("script.ended")) note_unread_at_script_end();
  notify(notice.name, notice.params);
}

void WebServer::Impl::note_unread_at_script_end() {
  // Over TLS the waiting bytes are encrypted: such calls are taken as sent after the end.
  for (auto& [id, s] : sessions) {
    if (!s->logged_in || s->tcp.isNull() || qobject_cast<QSslSocket*>(s->tcp.data()) != nullptr)
      continue;
    s->sent_while_running = whole_text_messages(waiting_bytes(*s->tcp));
  }
}

void WebServer::Impl::notify(const QString& method, const QJsonObject& params) {
  QString text;
  for (auto& [id, s] : sessions) {
    if (!s->logged_in || s->socket->bytesToWrite() > kMaxNotificationBacklog) continue;
    if (text.isEmpty()) text = notification_text(method, params);
    send(*s, text);
  }
}

bool WebServer::Impl::stop_waiting() {
  // Over TLS the waiting bytes are encrypted: such a stop is read at the next statement.
  for (auto& [id, s] : sessions) {
    if (!s->logged_in || s->tcp.isNull() || qobject_cast<QSslSocket*>(s->tcp.data()) != nullptr)
      continue;
    if (frames_hold_stop(waiting_bytes(*s->tcp))) {
      s->stop_seen = true;
      return true;
    }
  }
  return false;
}

// --- readings ------------------------------------------------------------------------------

QJsonValue WebServer::Impl::subscribe(Session& s, const QJsonObject& raw) {
  const Params params(raw);
  params.allow_only({"channels", "interval_ms"});
  const QList<int> channels = params.integers("channels", 0, kChannelCount - 1, kChannelCount);
  const int interval =
      params.integer_or("interval_ms", kDefaultPollRequestMs, kMinPollRequestMs, kMaxPollRequestMs);
  for (int channel : channels) {
    const int type = api.channel_type(channel);
    if (type != kChannelServo && type != kChannelSensor)
      throw RpcError{rpc::kInvalidParams,
                     QStringLiteral("channel %1 is neither a servo nor a sensor: it has no reading")
                         .arg(channel)};
  }
  QList<int> unique;
  for (int channel : channels)
    if (!unique.contains(channel)) unique << channel;
  s.readings = unique;
  s.asked_interval_ms = interval;
  s.next_due_ms = 0;
  regrant();
  QJsonArray list;
  for (int channel : s.readings) list.append(channel);
  return QJsonObject{{QStringLiteral("channels"), list},
                     {QStringLiteral("interval_ms"), s.readings.isEmpty() ? 0 : s.interval_ms}};
}

void WebServer::Impl::regrant() {
  QSet<int> all;
  for (auto& [id, s] : sessions)
    for (int channel : s->readings) all.insert(channel);
  if (all.isEmpty()) {
    poll_timer.stop();
    return;
  }
  const int floor = api.min_poll_interval_ms(static_cast<int>(all.size()));
  int tick = kMaxPollRequestMs;
  for (auto& [id, s] : sessions) {
    if (s->readings.isEmpty()) continue;
    s->interval_ms = std::max(s->asked_interval_ms, floor);
    tick = std::min(tick, s->interval_ms);
  }
  if (!poll_timer.isActive() || poll_timer.interval() != tick) poll_timer.start(tick);
}

void WebServer::Impl::poll() {
  if (!front_end.may_read()) return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  QList<int> due_ids;
  QList<int> channels;
  for (auto& [id, s] : sessions) {
    if (s->readings.isEmpty() || !s->logged_in) continue;
    // A tick a little early still counts: the timer is not exact.
    if (s->next_due_ms - now > s->interval_ms / 10) continue;
    due_ids << id;
    for (int channel : s->readings)
      if (!channels.contains(channel)) channels << channel;
  }
  if (channels.isEmpty()) return;
  const QJsonObject values = [&] {
    const ControlCore::FrontEndCall scope(core, QStringLiteral("web"));
    return api.read_channels(channels);
  }();
  for (int id : due_ids) {
    Session* s = find(id);  // a read does not serve events, but stay careful
    if (s == nullptr || s->socket->bytesToWrite() > kMaxNotificationBacklog) continue;
    QJsonObject mine;
    for (int channel : s->readings) {
      const QString key = QString::number(channel);
      mine.insert(key, values.value(key));
    }
    s->next_due_ms = now + s->interval_ms;
    send(*s, notification_text(QStringLiteral("readings"),
                               {{"values", mine}, {"interval_ms", s->interval_ms}, {"time", now}}));
  }
}

// --- WebServer -----------------------------------------------------------------------------

WebServer::WebServer(ControlCore& core, WebOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, core, std::move(options))) {
  connect(&d->poll_timer, &QTimer::timeout, this, [this] { d->poll(); });
}

WebServer::~WebServer() {
  d->front_end.stop();
  for (auto& [id, s] : d->sessions) {
    QObject::disconnect(s->socket.get(), nullptr, this, nullptr);
    s->socket->abort();
  }
  d->sessions.clear();
}

void WebServer::start() { d->start(); }
quint16 WebServer::port() const { return d->port; }
bool WebServer::tls() const { return d->tls; }

QString WebServer::url() const {
  QHostAddress shown = d->options.address;
  if (shown == QHostAddress(QHostAddress::Any) || shown == QHostAddress(QHostAddress::AnyIPv4))
    shown = QHostAddress(QHostAddress::LocalHost);
  else if (shown == QHostAddress(QHostAddress::AnyIPv6))
    shown = QHostAddress(QHostAddress::LocalHostIPv6);
  return QStringLiteral("%1://%2:%3/")
      .arg(d->tls ? "https" : "http", host_text(shown))
      .arg(d->port);
}

}  // namespace tessivo::web
