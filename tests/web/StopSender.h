// A web client on a thread of its own, for what has to be sent while the control's thread waits
// inside a script's D, and the run that has it send there.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QWebSocket>
#include <atomic>
#include <functional>

#include "WebHarness.h"
#include "support/RpcAnswers.h"

namespace tessivo::web::testing {

// A client on a thread of its own: it can send while the control's thread waits inside a D.
// When told to go it sends [before_stop] (calls with ids from 3 on) and then its stop (id 2),
// and waits for every answer.
class StopSender : public QThread {
 public:
  StopSender(QString url, QString origin, QStringList before_stop = {},
             QString stop = QString::fromLatin1(kStopCall), bool log_in = true)
      : url_(std::move(url)),
        origin_(std::move(origin)),
        before_stop_(std::move(before_stop)),
        stop_(std::move(stop)),
        log_in_(log_in) {}
  static constexpr const char* kStopCall = R"({"jsonrpc":"2.0","id":2,"method":"script.stop"})";
  std::atomic<bool> logged_in{false};
  std::atomic<bool> go{false};
  QString stop_answer;  // read after the thread ended
  QStringList answers;  // the answers to [before_stop], in their order

 protected:
  void run() override {
    QWebSocket ws(origin_);
    QStringList received;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws,
                     [&received](const QString& t) { received << t; });
    const auto serve_until = [&](const std::function<bool()>& done) {
      QElapsedTimer timer;
      timer.start();
      while (!done() && timer.elapsed() < kWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
      }
      return done();
    };
    const auto answer = [&received](int id) {
      for (const QString& t : received)
        if (t.contains(QStringLiteral("\"id\":%1,").arg(id))) return t;
      return QString();
    };
    ws.open(QUrl(url_));
    if (!serve_until([&] { return ws.state() == QAbstractSocket::ConnectedState; })) return;
    if (log_in_) {
      ws.sendTextMessage(
          R"({"jsonrpc":"2.0","id":1,"method":"login","params":{"password":"Secret"}})");
      if (!serve_until([&] { return !received.isEmpty(); })) return;
    }
    logged_in = true;  // or, without a login, ready
    if (!serve_until([&] { return go.load(); })) return;
    for (const QString& call : before_stop_) ws.sendTextMessage(call);
    ws.sendTextMessage(stop_);
    ws.flush();
    const int last = 2 + static_cast<int>(before_stop_.size());
    serve_until([&] {
      for (int id = 2; id <= last; ++id)
        if (answer(id).isEmpty()) return false;
      return true;
    });
    stop_answer = answer(2);
    for (int id = 3; id <= last; ++id) answers << answer(id);
    ws.close();
  }

 private:
  QString url_, origin_;
  QStringList before_stop_;
  QString stop_;
  bool log_in_;
};

// Runs long.ext while [sender] is logged in, tells it to go the moment the script's D starts
// (the control's thread is inside the wait then), and waits for the run's end and the
// sender's: true when the run was stopped and the sender is done.
inline bool stopped_while_waiting(WebHarness& h, RpcClient& runner, StopSender& sender) {
  sender.start();
  if (!pump_until([&] { return sender.logged_in.load(); })) return false;
  const QMetaObject::Connection going = QObject::connect(
      &h.core(), &ControlCore::scriptLine, &h.core(), [&sender](int, const QString& text) {
        if (text.startsWith("Delay")) sender.go = true;
      });
  const QJsonObject ran = runner.call("script.run", {{"name", "long.ext"}}, kWaitMs);
  QObject::disconnect(going);
  const bool finished = pump_until([&] { return sender.isFinished(); });
  sender.wait();
  return finished && tessivo::testing::result_of(ran).value("outcome") == "stopped";
}

}  // namespace tessivo::web::testing
