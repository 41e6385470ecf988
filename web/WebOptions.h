// How the web panel's server listens and what it serves.
#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <stdexcept>

#include "api/ApiOptions.h"

namespace tessivo::web {

// A server that cannot start: an address it cannot listen on, a certificate or key that does
// not load, a panel folder that is not there.
class WebError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the HTTP side takes before a connection becomes a WebSocket (see web/HttpGate.h).
struct HttpLimits {
  int max_head_bytes = 16 * 1024;  // a longer request head is answered with 431
  int head_deadline_ms = 10000;    // a head not whole by then (from the connection or its
                                   // first byte) is answered with 408
  int idle_deadline_ms = 15000;    // a kept-alive connection without a new request is closed
  int max_connections = 32;        // HTTP connections at once (503 beyond) ...
  int max_per_address = 8;         // ... and from one address (429 beyond)
  qint64 max_unsent_bytes = 4 * 1024 * 1024;  // answers not read: the connection is closed
};

struct WebOptions {
  // Where it listens. The default is this machine only; another address is the user's choice.
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 8080;  // 0: the system picks one (see WebServer::port)
  // The panel's files (index.html, app.js, style.css); empty: the API only.
  QString panel_folder;
  // Where the system's JavaScript libraries are installed (Debian's libjs-* packages): the
  // panel's plots load /javascript/dygraphs/ from there. Empty: none are served.
  QString javascript_folder = QStringLiteral("/usr/share/javascript");
  // TLS: a PEM certificate (with its chain) and its PEM private key; both or neither.
  QString certificate_file;
  QString key_file;
  // Host names the server answers to besides its own addresses and "localhost" (a name in the
  // local DNS, for example); see docs/api.md on Origin and Host.
  QStringList extra_hosts;
  // What the API takes: the longest message, in characters (longer ones are answered with an
  // error).
  api::ApiOptions api;
  // WebSocket connections at once; more are refused (503), but a new one pushes out the
  // connection that has waited longest without a login rather than being refused.
  int max_connections = 8;
  // WebSocket connections not logged in yet, in all (a new one beyond pushes out the oldest)
  // and from one address (429 beyond, before the upgrade).
  int max_unauthenticated = 4;
  int max_unauthenticated_per_address = 2;
  // Calls waiting their turn: per connection, and their messages' bytes over all connections;
  // a call beyond is refused with -32005.
  int max_waiting_calls = 32;
  qint64 max_waiting_bytes = 16 * 1024 * 1024;
  // Messages to a connection whose reader has fallen this far behind (bytes not yet handed
  // to the system) are not taken any more; one still that far behind after the grace time is
  // closed.
  qint64 max_unsent_bytes = 4 * 1024 * 1024;
  int unsent_grace_ms = 2000;
  // The HTTP side.
  HttpLimits http;
};

// Reads "[ADDRESS:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080", "localhost:8080") into
// [options]; false with [error] set when it does not read.
bool parse_listen_address(const QString& text, WebOptions& options, QString& error);

// The folder the panel's files are installed in next to the running program, or the source
// tree's copy when the program runs from its build tree; empty when neither has them.
QString default_panel_folder();

}  // namespace tessivo::web
