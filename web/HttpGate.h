// What the web server's HTTP side takes from a connection before it becomes a WebSocket: how
// many connections at once, in all and per address, how long and how large a request head may
// be, no request body (nothing the server serves takes one), and how long a kept-alive
// connection may sit idle. Qt's HTTP server keeps every byte of a request until it is whole, so
// the gate looks at each connection's bytes as they arrive, before the HTTP server reads them,
// and answers and closes a connection that goes past a limit.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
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

// A listening server whose connections pass the gate before the HTTP server gets them.
template <typename Base>
class GatedServer final : public Base {
 public:
  GatedServer(HttpGate& gate, QObject* parent) : Base(parent), gate_(gate) {}
  QTcpSocket* nextPendingConnection() override {
    while (QTcpSocket* socket = Base::nextPendingConnection())
      if (gate_.admit(socket)) return socket;
    return nullptr;
  }

 private:
  HttpGate& gate_;
};

}  // namespace tessivo::web
