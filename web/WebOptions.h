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

struct WebOptions {
  // Where it listens. The default is this machine only; another address is the user's choice.
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 8080;  // 0: the system picks one (see WebServer::port)
  // The panel's files (index.html, app.js, style.css); empty: the API only.
  QString panel_folder;
  // TLS: a PEM certificate (with its chain) and its PEM private key; both or neither.
  QString certificate_file;
  QString key_file;
  // Host names the server answers to besides its own addresses and "localhost" (a name in the
  // local DNS, for example); see docs/api.md on Origin and Host.
  QStringList extra_hosts;
  // What the API takes: the longest message, in characters (longer ones are answered with an
  // error).
  api::ApiOptions api;
  // WebSocket connections at once; more are refused.
  int max_connections = 8;
};

// Reads "[ADDRESS:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080", "localhost:8080") into
// [options]; false with [error] set when it does not read.
bool parse_listen_address(const QString& text, WebOptions& options, QString& error);

// The folder the panel's files are installed in next to the running program, or the source
// tree's copy when the program runs from its build tree; empty when neither has them.
QString default_panel_folder();

}  // namespace tessivo::web
