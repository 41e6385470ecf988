#include "web/HttpGate.h"

#include <sys/socket.h>

#include <QHostAddress>
#include <QTimer>

namespace tessivo::web {

namespace {

// How long a refused connection is given to read its answer before it is cut.
constexpr int kLingerMs = 2000;
// Besides the head, at most this much is taken from the system at a time: a connection holds
// little however much it is sent.
constexpr qint64 kReadBufferBytes = 64 * 1024;

QString peer_text(const QTcpSocket& socket) {
  bool v4 = false;
  const quint32 ipv4 = socket.peerAddress().toIPv4Address(&v4);
  if (v4) return QHostAddress(ipv4).toString();
  QHostAddress plain = socket.peerAddress();
  plain.setScopeId(QString());
  return plain.toString();
}

QByteArray status_text(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Bad Request";
  }
}

// The value of header [name] (lower case, with its colon) in [head], trimmed; null if absent.
QByteArray header_value(const QByteArray& head, const QByteArray& name) {
  for (const QByteArray& line : head.split('\n')) {
    const QByteArray l = line.trimmed();
    if (l.size() >= name.size() && l.left(name.size()).toLower() == name)
      return l.mid(name.size()).trimmed();
  }
  return {};
}

}  // namespace

struct HttpGate::Watch {
  QString peer;
  enum class State { Idle, Head, Closing } state = State::Idle;
  QByteArray head;  // the request head so far (at most the limit)
  qint64 head_bytes = 0;
  bool served = false;  // a request was taken whole: the connection may idle
  QTimer* timer = nullptr;  // the head's deadline, or the idle one; a child of the socket
  QMetaObject::Connection read, gone;
};

HttpGate::HttpGate(const HttpLimits& limits, Log log) : limits_(limits), log_(std::move(log)) {}

HttpGate::~HttpGate() {
  for (auto& [socket, w] : watched_) {
    QObject::disconnect(w.read);
    QObject::disconnect(w.gone);
  }
}

int HttpGate::connections_from(const QString& address) const {
  int n = 0;
  for (const auto& [socket, w] : watched_) n += w.peer == address ? 1 : 0;
  return n;
}

bool HttpGate::admit(QTcpSocket* socket) {
  const QString peer = peer_text(*socket);
  int status = 0;
  QByteArray why;
  if (connections() >= limits_.max_connections) {
    status = 503;
    why = QByteArray::number(connections()) + " HTTP connections are open already";
  } else if (connections_from(peer) >= limits_.max_per_address) {
    status = 429;
    why = QByteArray::number(connections_from(peer)) + " HTTP connections from " +
          peer.toLatin1() + " are open already";
  }
  if (status != 0) {
    log_(QStringLiteral("Web connection refused from %1: %2").arg(peer, QString::fromLatin1(why)));
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + status_text(status) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(why.size() + 1) + "\r\nConnection: close\r\n\r\n" + why +
                  '\n');
    socket->disconnectFromHost();
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
    return false;
  }
  Watch& w = watched_[socket];
  w.peer = peer;
  socket->setReadBufferSize(kReadBufferBytes);
  w.timer = new QTimer(socket);
  w.timer->setSingleShot(true);
  QObject::connect(w.timer, &QTimer::timeout, socket, [this, socket] {
    const auto it = watched_.find(socket);
    if (it == watched_.end()) return;
    switch (it->second.state) {
      case Watch::State::Closing:
        socket->abort();
        break;
      case Watch::State::Head:
        refuse(socket, 408,
               "the request head did not come whole within " +
                   QByteArray::number(limits_.head_deadline_ms) + " ms");
        break;
      case Watch::State::Idle:  // nothing asked for a while: the connection goes quietly
        socket->disconnectFromHost();
        break;
    }
  });
  // Before the HTTP server's own: the gate sees every byte before it is read.
  w.read = QObject::connect(socket, &QIODevice::readyRead, socket,
                            [this, socket] { on_ready_read(socket); });
  w.gone = QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, socket] {
    forget(socket);
    // Qt's HTTP server keeps a connection that went in the middle of a request.
    socket->deleteLater();
  });
  w.timer->start(limits_.head_deadline_ms);
  return true;
}

void HttpGate::release(QTcpSocket* socket) {
  const auto it = watched_.find(socket);
  if (it == watched_.end()) return;
  socket->setReadBufferSize(0);
  forget(socket);
}

void HttpGate::forget(QTcpSocket* socket) {
  const auto it = watched_.find(socket);
  if (it == watched_.end()) return;
  QObject::disconnect(it->second.read);
  QObject::disconnect(it->second.gone);
  it->second.timer->stop();
  it->second.timer->deleteLater();
  watched_.erase(it);
}

void HttpGate::on_ready_read(QTcpSocket* socket) {
  const auto it = watched_.find(socket);
  if (it == watched_.end()) return;
  Watch& w = it->second;
  if (w.state == Watch::State::Closing) {
    socket->readAll();  // dropped: the answer is out, the connection is going
    return;
  }
  // The HTTP server reads everything each time it is told: what waits now is new.
  const QByteArray fresh = socket->peek(socket->bytesAvailable());
  for (qsizetype i = 0; i < fresh.size(); ++i) {
    const char c = fresh[i];
    if (w.state == Watch::State::Idle) {
      if (c == '\r' || c == '\n') continue;  // empty lines between requests are allowed
      if (socket->bytesToWrite() > limits_.max_unsent_bytes) {
        // Requests sent without their answers being read: nothing more is taken.
        log_(QStringLiteral("Web connection closed from %1: its answers are not read")
                 .arg(w.peer));
        QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
        socket->abort();
        return;
      }
      w.state = Watch::State::Head;
      w.head.clear();
      w.head_bytes = 0;
      // The first head's time runs from the connection on.
      if (w.served) w.timer->start(limits_.head_deadline_ms);
    }
    ++w.head_bytes;
    if (w.head_bytes > limits_.max_head_bytes) {
      refuse(socket, 431,
             "the request head is longer than " + QByteArray::number(limits_.max_head_bytes) +
                 " bytes");
      return;
    }
    w.head.append(c);
    if (w.head.endsWith("\r\n\r\n") || w.head.endsWith("\n\n")) {
      head_ended(socket, w);
      if (w.state == Watch::State::Closing) return;
    }
  }
}

void HttpGate::head_ended(QTcpSocket* socket, Watch& w) {
  // Nothing this server serves takes a body: a request that announces one is refused before
  // any of it is kept.
  const QByteArray length = header_value(w.head, "content-length:");
  const bool chunked = !header_value(w.head, "transfer-encoding:").isNull();
  if (chunked || (!length.isNull() && length != "0")) {
    refuse(socket, 413, "no request body is taken here");
    return;
  }
  w.state = Watch::State::Idle;
  w.served = true;
  w.head.clear();
  w.timer->start(limits_.idle_deadline_ms);
}

void HttpGate::refuse(QTcpSocket* socket, int status, const QByteArray& reason) {
  const auto it = watched_.find(socket);
  if (it == watched_.end()) return;
  Watch& w = it->second;
  log_(QStringLiteral("Web connection refused from %1: %2")
           .arg(w.peer, QString::fromLatin1(reason)));
  w.state = Watch::State::Closing;
  // The HTTP server reads no more of it; the gate drops what still comes.
  QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
  w.read = QObject::connect(socket, &QIODevice::readyRead, socket,
                            [this, socket] { on_ready_read(socket); });
  if (socket->isTransactionStarted()) socket->commitTransaction();
  socket->readAll();
  socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + status_text(status) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                QByteArray::number(reason.size() + 1) + "\r\nConnection: close\r\n\r\n" + reason +
                '\n');
  socket->flush();
  // The answer goes first, then the sending side closes; what the client still sends is read
  // and dropped (a close with it unread would reset the connection and could lose the answer)
  // until it closes or the linger time is over.
  auto shut = [socket] {
    if (socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0)
      ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
  };
  QObject::connect(socket, &QIODevice::bytesWritten, socket, shut);
  shut();
  w.timer->start(kLingerMs);
}

}  // namespace tessivo::web
