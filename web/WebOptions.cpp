/*
 * Turns a listen address typed as text into server options and locates the folder holding the
 * panel's files. Parsing splits host from port, checks the port, then resolves the host, and each
 * failure returns a message for the user. The folder search accepts only a place that contains
 * index.html and tries the installed copy before the source tree's.
 */
#include "web/WebOptions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tessivo::web {

namespace {

bool read_port(const QString& text, quint16& port) {
  bool ok = false;
  const uint value = text.toUInt(&ok, 10);
  if (!ok || value > 65535 || text.startsWith(QLatin1Char('+'))) return false;
  port = static_cast<quint16>(value);
  return true;
}

bool has_panel(const QString& folder) {
  return !folder.isEmpty() && QFileInfo(folder + QStringLiteral("/index.html")).isFile();
}

}  // namespace

bool parse_listen_address(const QString& text, WebOptions& options, QString& error) {
  const QString t = text.trimmed();
  QString host;
  QString port_text = t;
  if (t.startsWith(QLatin1Char('['))) {
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port text starts at index 6.
    const qsizetype close = t.indexOf(QStringLiteral("]:"));
    if (close < 0) {
      error = QStringLiteral("\"%1\": write an IPv6 address as [ADDRESS]:PORT").arg(t);
      return false;
    }
    host = t.mid(1, close - 1);
    port_text = t.mid(close + 2);
  } else if (const qsizetype colon = t.lastIndexOf(QLatin1Char(':')); colon >= 0) {
    host = t.left(colon);
    port_text = t.mid(colon + 1);
    // A colon left in the host means an unbracketed IPv6 address such as "::1:8080", where the
    // port cannot be told from the last group.
    if (host.contains(QLatin1Char(':'))) {
      error = QStringLiteral("\"%1\": write an IPv6 address as [ADDRESS]:PORT").arg(t);
      return false;
    }
  }
  quint16 port = 0;
  if (!read_port(port_text, port)) {
    error = QStringLiteral("\"%1\" is not [ADDRESS:]PORT with a port 0..65535").arg(t);
    return false;
  }
  QHostAddress address = options.address;
  // A bare port leaves the host null, which keeps the address already in the options.
  if (!host.isNull()) {
    if (host == QLatin1String("localhost")) {
      address = QHostAddress(QHostAddress::LocalHost);
    } else if (host == QLatin1String("*")) {
      address = QHostAddress(QHostAddress::Any);
    } else if (!address.setAddress(host)) {
      error = QStringLiteral("\"%1\" is not an IP address (or localhost, or * for every address)")
                  .arg(host);
      return false;
    }
  }
  // Written only after every check has passed, so a failed parse leaves the options as they were.
  options.address = address;
  options.port = port;
  return true;
}

QString default_panel_folder() {
#ifdef TESSIVO_WEB_PANEL_FROM_BIN
  // applicationDirPath() needs an application object; before one exists the installed folder is
  // skipped.
  if (QCoreApplication::instance() != nullptr) {
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                              QStringLiteral("/" TESSIVO_WEB_PANEL_FROM_BIN));
    if (has_panel(installed)) return installed;
  }
#endif
#ifdef TESSIVO_WEB_PANEL_SOURCE
  if (has_panel(QStringLiteral(TESSIVO_WEB_PANEL_SOURCE)))
    return QStringLiteral(TESSIVO_WEB_PANEL_SOURCE);
#endif
  return {};
}

}  // namespace tessivo::web
