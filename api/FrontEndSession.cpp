#include "api/FrontEndSession.h"

#include "base/QuietPoint.h"

namespace tessivo::api {

FrontEndSession::FrontEndSession(ControlCore& core, ApiOptions options, Notify notify,
                                 StopWaiting stop_waiting)
    : core_(core),
      api_(core, options),
      calls_(core),
      notify_(std::move(notify)),
      stop_waiting_(std::move(stop_waiting)),
      steps_([this](int line, const QString& text, int skipped) {
        notify_(QStringLiteral("script.line"),
                {{"line", line}, {"text", text}, {"skipped", skipped}});
      }) {}

FrontEndSession::~FrontEndSession() { stop(); }

void FrontEndSession::start() {
  if (started_) return;
  started_ = true;
  QuietPoint::here();  // follows the thread's event loop from now on, for may_read()
  // Direct connections: the events are told as they happen, also inside a script's run.
  QObject::connect(
      &core_, &ControlCore::MsgArrived, &context_,
      [this](QString& text) {
        notify_(QStringLiteral("event.MsgArrived"), {{"text", text}});
      },
      Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::RecMsgProcessed, &context_,
      [this](bool& valid, QString& rest) {
        notify_(QStringLiteral("event.RecMsgProcessed"), {{"valid", valid}, {"rest", rest}});
      },
      Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::Disconnevent, &context_,
      [this](QString& text) {
        notify_(QStringLiteral("event.Disconnevent"), {{"text", text}});
      },
      Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::propertyChanged, &context_,
      [this](const QString& key) {
        if (key == QLatin1String("Com_Connected"))
          notify_(QStringLiteral("event.Com_Connected"), {{"state", core_.Com_Connected()}});
      },
      Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::scriptStarted, &context_,
      [this](const QString& name) {
        steps_.started();
        notify_(QStringLiteral("script.started"), {{"name", name}});
      },
      Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::scriptLine, &context_,
      [this](int line, const QString& text) { steps_.step(line, text); }, Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::scriptEnded, &context_,
      [this](bool stopped) {
        steps_.flush();
        notify_(QStringLiteral("script.ended"), {{"stopped", stopped}});
      },
      Qt::DirectConnection);
  if (stop_waiting_) wait_watch_ = core_.addScriptWaitWatch(stop_waiting_);
}

void FrontEndSession::stop() {
  if (!started_) return;
  started_ = false;
  if (stop_waiting_) core_.removeScriptWaitWatch(wait_watch_);
  QObject::disconnect(&core_, nullptr, &context_, nullptr);
  calls_.clear();
}

bool FrontEndSession::may_read() const {
  if (!core_.scriptRunning()) return !calls_.busy() && QuietPoint::here();
  // Between a script's statements; in compatible timing each read would hold it 200 ms.
  return core_.timing() != QLatin1String("compatible");
}

QString log_text(const QString& text) {
  QString out = text.left(80);
  for (QChar& c : out)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
  return out;
}

}  // namespace tessivo::api
