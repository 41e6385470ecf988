// Headless Chromium driven over its DevTools protocol from a QWebSocket: start it, open a page
// at a given size, evaluate JavaScript in it and take screenshots. Every wait serves the
// thread's events, so a server in the same process goes on answering the page.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>
#include <map>
#include <memory>

namespace tessivo::web::testing {

class Chromium {
 public:
  Chromium();
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The browser program, or empty when none is installed.
  static QString program();
  // Starts the browser and connects to it; false with [why] set when it cannot.
  bool start(QString& why);

  // Opens a page target of [width] x [height] CSS pixels (a phone-sized one with [mobile]) at
  // [url] and waits until it has loaded.
  bool open(const QString& url, int width, int height, bool mobile = false);
  // Resizes the open page.
  bool resize(int width, int height, bool mobile);
  // The value of [expression] in the page (awaited when it is a promise); an exception
  // thrown there comes back as a string starting with "exception: ".
  QJsonValue evaluate(const QString& expression);
  // Waits until [expression] is true in the page.
  bool wait_for(const QString& expression, int timeout_ms);
  // Input as a user gives it, at [x], [y] in CSS pixels of the viewport: a tap of one finger
  // (the page must be open with [mobile]) and a click of the left mouse button.
  bool tap(double x, double y);
  bool click(double x, double y);
  // Reloads the page and waits until it has loaded.
  bool reload();
  // A PNG of the page; [full_page] takes all of it, not only the viewport.
  QByteArray screenshot(bool full_page);

  // The browser's own messages on standard error, for a failure's report.
  QString log() const { return log_; }

 private:
  QJsonObject command(const QString& method, const QJsonObject& params = {},
                      const QString& session = {}, int timeout_ms = 30000);

  QTemporaryDir profile_;
  QProcess process_;
  QWebSocket socket_;
  QString log_;
  QString session_;
  int next_id_ = 1;
  std::map<int, QJsonObject> answers_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tessivo::web::testing
