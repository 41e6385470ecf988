// The web panel's server: on one port it serves the panel's files over HTTP(S) and the control's
// JSON-RPC 2.0 API over a WebSocket at /rpc (see docs/api.md). Each connection logs in once
// with the control's password; calls run one at a time on the control's thread, in the order
// they arrived, and wait while a script runs, except a stop, which is taken at once.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "tessivo/ControlCore.h"
#include "web/WebOptions.h"

namespace tessivo::web {

class WebServer : public QObject {
  Q_OBJECT

 public:
  // [core] must outlive the server. Nothing listens before start().
  WebServer(ControlCore& core, WebOptions options, QObject* parent = nullptr);
  ~WebServer() override;
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Loads the certificate and key when TLS is asked for, and listens. Throws WebError.
  void start();
  // The port it listens on (the one the system picked for port 0), 0 before start().
  quint16 port() const;
  // The panel's address, e.g. "http://127.0.0.1:8080/".
  QString url() const;
  bool tls() const;

 signals:
  // One line per connection, login, refusal and close, for the host's log; never a password.
  void logLine(const QString& line);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace tessivo::web
