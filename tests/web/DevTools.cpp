/*
 * Starts a headless Chromium as a child process, reads from its standard error the WebSocket
 * address it listens on, and drives one page by JSON commands over that socket. Each command takes
 * a fresh id; the socket's handler files replies under their ids, and command() serves events
 * until its own is there. start() has to succeed before open(), which creates the page and keeps
 * the session id that the later page commands carry. Messages without an id, the browser's events,
 * are dropped, so page state is learned by polling JavaScript.
 */
#include "DevTools.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>

#include "WebHarness.h"

namespace tessivo::web::testing {

Chromium::Chromium() {
  QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_, [this](const QString& t) {
    const QJsonObject message = QJsonDocument::fromJson(t.toUtf8()).object();
    // A reply that comes after command() gave up is still filed here. It cannot pass for another
    // command's answer, because ids are not reused.
    if (message.contains(QLatin1String("id")))
      answers_[message.value(QLatin1String("id")).toInt()] = message;
  });
  QObject::connect(&process_, &QProcess::readyReadStandardError, &process_, [this] {
    log_ += QString::fromLocal8Bit(process_.readAllStandardError());
    // Cutting to half the limit keeps cuts rare: after one, about 100000 more characters must
    // arrive before the next. The newest text stays, and start() quotes its tail when it fails.
    if (log_.size() > 200000) log_ = log_.right(100000);
  });
}

// Asks for an orderly exit first and kills the process only if it is still running after the wait.
// This happens in the body, before the members go, so the browser has let go of its profile folder
// when profile_ removes it.
Chromium::~Chromium() {
  if (socket_.state() == QAbstractSocket::ConnectedState) {
    command(QStringLiteral("Browser.close"), {}, {}, 3000);
    socket_.close();
  }
  if (process_.state() != QProcess::NotRunning) {
    process_.waitForFinished(5000);
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
}

QString Chromium::program() {
  // The order is the preference: the first name found on the PATH wins.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!path.isEmpty()) return path;
  }
  return {};
}

bool Chromium::start(QString& why) {
  const QString browser = program();
  if (browser.isEmpty()) {
    why = QStringLiteral("no Chromium installed (apt-get install chromium)");
    return false;
  }
  if (!profile_.isValid()) {
    why = QStringLiteral("no temporary folder for the browser profile");
    return false;
  }
  // Debugging port 0 lets the browser choose a free port, so parallel runs do not collide; the
  // real one is read from its log below. The temporary profile keeps the run apart from a user's
  // own browser data.
  QStringList arguments = {QStringLiteral("--headless"),
                           QStringLiteral("--disable-gpu"),
                           QStringLiteral("--no-first-run"),
                           QStringLiteral("--disable-background-networking"),
                           QStringLiteral("--disable-component-update"),
                           QStringLiteral("--disable-sync"),
                           QStringLiteral("--disable-dev-shm-usage"),
                           QStringLiteral("--hide-scrollbars"),
                           QStringLiteral("--user-data-dir=") + profile_.path(),
                           QStringLiteral("--remote-debugging-port=0")};
  // The browser's sandbox refuses to run as root; it is left on for everyone else.
  if (::geteuid() == 0) arguments << QStringLiteral("--no-sandbox");
  arguments << QStringLiteral("about:blank");
  process_.start(browser, arguments);
  if (!process_.waitForStarted(10000)) {
    why = QStringLiteral("Chromium did not start: ") + process_.errorString();
    return false;
  }
  static const QRegularExpression kListening(QStringLiteral("DevTools listening on (ws://\\S+)"));
  QString url;
  // The wait also ends when the process exits, so a browser that dies at once is reported without
  // sitting out the 30 seconds. The handler for standard error fills log_ while events are served
  // here.
  pump_until(
      [&] {
        const QRegularExpressionMatch m = kListening.match(log_);
        if (m.hasMatch()) url = m.captured(1);
        return !url.isEmpty() || process_.state() == QProcess::NotRunning;
      },
      30000);
  if (url.isEmpty()) {
    why = QStringLiteral("Chromium gave no DevTools address: ") + log_.right(2000);
    return false;
  }
  socket_.open(QUrl(url));
  if (!pump_until([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 10000)) {
    why = QStringLiteral("no connection to Chromium's DevTools at ") + url;
    return false;
  }
  return true;
}

// Sends one command and waits for the reply with its id. An empty session addresses the browser
// itself, as Target.createTarget and Browser.close need; otherwise the command goes to that page.
QJsonObject Chromium::command(const QString& method, const QJsonObject& params,
                              const QString& session, int timeout_ms) {
  const int id = next_id_++;
  QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.isEmpty()) message.insert(QStringLiteral("sessionId"), session);
  socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
  pump_until([&] { return answers_.count(id) > 0; }, timeout_ms);
  const auto it = answers_.find(id);
  // A timeout is given the same "error" key as a refusal by the protocol, so callers need a single
  // test for both.
  if (it == answers_.end()) return {{"error", QStringLiteral("no answer to ") + method}};
  QJsonObject answer = it->second;
  answers_.erase(it);
  return answer;
}

bool Chromium::resize(int width, int height, bool mobile) {
  // Kept for screenshot(), which takes its clip's width and least height from them. With the
  // mobile scale of 2, a page of 390 by 844 CSS pixels is drawn with 780 by 1688 device pixels.
  width_ = width;
  height_ = height;
  const QJsonObject r = command(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                                {{"width", width},
                                 {"height", height},
                                 {"deviceScaleFactor", mobile ? 2 : 1},
                                 {"mobile", mobile}},
                                session_);
  if (r.contains(QLatin1String("error"))) return false;
  const QJsonObject touch = command(QStringLiteral("Emulation.setTouchEmulationEnabled"),
                                    {{"enabled", mobile}, {"maxTouchPoints", 1}}, session_);
  return !touch.contains(QLatin1String("error"));
}

bool Chromium::tap(double x, double y) {
  const QJsonArray points{QJsonObject{{"x", x}, {"y", y}}};
  const QJsonObject down = command(QStringLiteral("Input.dispatchTouchEvent"),
                                   {{"type", "touchStart"}, {"touchPoints", points}}, session_);
  // The protocol wants an empty point list at the end of a touch: it names the fingers still down.
  // It is sent even if the start failed.
  const QJsonObject up = command(QStringLiteral("Input.dispatchTouchEvent"),
                                 {{"type", "touchEnd"}, {"touchPoints", QJsonArray()}}, session_);
  return !down.contains(QLatin1String("error")) && !up.contains(QLatin1String("error"));
}

bool Chromium::click(double x, double y) {
  bool ok = true;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    const QJsonObject r = command(
        QStringLiteral("Input.dispatchMouseEvent"),
        {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}, session_);
    // A failed press is remembered, yet the release still goes out, so the button is not left
    // down.
    ok = ok && !r.contains(QLatin1String("error"));
  }
  return ok;
}

bool Chromium::reload() {
  // The mark lives on the old document's window and vanishes with it. Without it, the old page,
  // already complete, would satisfy the wait below before the reload had begun.
  evaluate(QStringLiteral("window.__before_reload = true"));
  const QJsonObject r = command(QStringLiteral("Page.reload"), {}, session_);
  if (r.contains(QLatin1String("error"))) return false;
  return wait_for(QStringLiteral("document.readyState === 'complete' && !window.__before_reload"),
                  20000);
}

bool Chromium::open(const QString& url, int width, int height, bool mobile) {
  const QJsonObject target =
      command(QStringLiteral("Target.createTarget"), {{"url", "about:blank"}});
  const QString target_id = target.value("result").toObject().value("targetId").toString();
  if (target_id.isEmpty()) return false;
  // With flatten, the page's messages share this one socket and are told apart by a top-level
  // sessionId, which is how command() writes them.
  const QJsonObject attached = command(QStringLiteral("Target.attachToTarget"),
                                       {{"targetId", target_id}, {"flatten", true}});
  session_ = attached.value("result").toObject().value("sessionId").toString();
  if (session_.isEmpty()) return false;
  command(QStringLiteral("Page.enable"), {}, session_);
  command(QStringLiteral("Runtime.enable"), {}, session_);
  // The size is set before navigating, so the page's first layout already has it.
  if (!resize(width, height, mobile)) return false;
  const QJsonObject navigated = command(QStringLiteral("Page.navigate"), {{"url", url}}, session_);
  // An address that cannot be reached comes back as a normal result holding errorText, not as a
  // protocol error, so both are checked.
  if (navigated.contains(QLatin1String("error")) ||
      navigated.value("result").toObject().contains(QLatin1String("errorText")))
    return false;
  // The initial about:blank is itself complete, hence the test of the address as well.
  return wait_for(QStringLiteral("document.readyState === 'complete' && location.href !== "
                                 "'about:blank'"),
                  20000);
}

QJsonValue Chromium::evaluate(const QString& expression) {
  const QJsonObject r = command(
      QStringLiteral("Runtime.evaluate"),
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
  const QJsonObject result = r.value("result").toObject();
  if (result.contains(QLatin1String("exceptionDetails")))
    return QStringLiteral("exception: ") +
           result.value("exceptionDetails").toObject().value("text").toString() + " " +
           result.value("exceptionDetails")
               .toObject()
               .value("exception")
               .toObject()
               .value("description")
               .toString();
  // A failed command has no result, so the chain ends in an undefined value instead of a crash.
  return result.value("result").toObject().value("value");
}

bool Chromium::wait_for(const QString& expression, int timeout_ms) {
  // An exception arrives as a string, and toBool() of a string is false, so an expression that
  // throws while the page is still loading just counts as not yet true.
  return pump_until([&] { return evaluate(expression).toBool(); }, timeout_ms);
}

QByteArray Chromium::screenshot(bool full_page) {
  QJsonObject params{{"format", "png"}};
  if (full_page) {
    const QJsonObject metrics = command(QStringLiteral("Page.getLayoutMetrics"), {}, session_);
    // The clip is never shorter than the viewport: with a viewport of 844, content of 500 gives
    // 844 and content of 2300 gives 2300. If the metrics are missing, height_ stands in.
    const double height = metrics.value("result")
                              .toObject()
                              .value("cssContentSize")
                              .toObject()
                              .value("height")
                              .toDouble(height_);
    params.insert(QStringLiteral("captureBeyondViewport"), true);
    params.insert(QStringLiteral("clip"), QJsonObject{{"x", 0},
                                                      {"y", 0},
                                                      {"width", width_},
                                                      {"height", std::max<double>(height, height_)},
                                                      {"scale", 1}});
  }
  const QJsonObject r = command(QStringLiteral("Page.captureScreenshot"), params, session_);
  // A failed capture has no data and gives an empty array.
  return QByteArray::fromBase64(r.value("result").toObject().value("data").toString().toLatin1());
}

}  // namespace tessivo::web::testing
