// What the web server's HTTP side takes from a connection before it becomes a WebSocket: how
// many connections at once, in all and per address, how long and how large a request head may
// be, no request body (nothing the server serves takes one), and how long a kept-alive
// connection may sit idle. Qt's HTTP server keeps every byte of a request until it is whole, so
// the gate looks at each connection's bytes as they arrive, before the HTTP server reads them,
// and answers and closes a connection that goes past a limit.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <map>

#include "web/WebOptions.h"

namespace tessivo::web {

class HttpGate {
 public:
  using Log = std::function<void(const QString& line)>;

  HttpGate(const HttpLimits& limits, Log log);
  ~HttpGate();
  HttpGate(const HttpGate&) = delete;
  HttpGate& operator=(const HttpGate&) = delete;

  // Takes [socket], just accepted, under watch; false when it is over a cap: it is answered
  // (503 or 429) and closed, and must not be handed on.
  bool admit(QTcpSocket* socket);
  // [socket] became a WebSocket: it is no longer watched nor counted here.
  void release(QTcpSocket* socket);
  // The connections watched now, in all and from [address].
  int connections() const { return static_cast<int>(watched_.size()); }
  int connections_from(const QString& address) const;

 private:
  struct Watch;
  void on_ready_read(QTcpSocket* socket);
  void head_ended(QTcpSocket* socket, Watch& w);
  void refuse(QTcpSocket* socket, int status, const QByteArray& reason);
  void forget(QTcpSocket* socket);

  HttpLimits limits_;
  Log log_;
  std::map<QTcpSocket*, Watch> watched_;
};

// A listening server whose connections pass the gate before the HTTP server gets them. Out of
// file descriptors (or kernel memory) Qt stops taking connections for good; this one says so
// once and looks again every kAcceptRetryMs, so that the connections waiting in the listen
// queue are taken as soon as descriptors are free again, without the thread spinning meanwhile.
template <typename Base>
class GatedServer final : public Base {
 public:
  static constexpr int kAcceptRetryMs = 100;
  static constexpr qint64 kRetellAfterMs = 60'000;

  GatedServer(HttpGate& gate, HttpGate::Log log, QObject* parent)
      : Base(parent), gate_(gate), log_(std::move(log)) {
    QObject::connect(this, &QTcpServer::acceptError, this,
                     [this](QAbstractSocket::SocketError error) {
                       if (error != QAbstractSocket::SocketResourceError) return;
                       // Once per stretch, and a stretch broken by a connection taken in a
                       // moment's gap is not told again for a while.
                       if (!out_of_descriptors_ && log_ &&
                           (!told_.isValid() || told_.elapsed() > kRetellAfterMs)) {
                         log_(QStringLiteral("Web connections wait: no file descriptor free; "
                                             "they are taken once some are free again"));
                         told_.start();
                       }
                       out_of_descriptors_ = true;
                       QTimer::singleShot(kAcceptRetryMs, this, [this] { this->resumeAccepting(); });
                     });
  }
  QTcpSocket* nextPendingConnection() override {
    while (QTcpSocket* socket = Base::nextPendingConnection()) {
      if (out_of_descriptors_) {
        out_of_descriptors_ = false;
        if (log_) log_(QStringLiteral("Web connections taken again"));
      }
      if (gate_.admit(socket)) return socket;
    }
    return nullptr;
  }

 private:
  HttpGate& gate_;
  HttpGate::Log log_;
  bool out_of_descriptors_ = false;
  QElapsedTimer told_;
};

}  // namespace tessivo::web
