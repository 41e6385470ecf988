/*
 * Turns what the control reports into named notices for one callback, and runs a front-end's API
 * calls under their sender's name. Between start() and stop() the control's events reach
 * on_event(), which passes a script's steps to StepNotices and turns the others into notices
 * through notice_of(). The legacy signals and the notices of Motion go to the same callback
 * without passing on_event(). stop() undoes what start() registered, and the destructor calls it
 * too.
 */
#include "api/FrontEndSession.h"

#include <QJsonArray>

#include "api/Motion.h"
#include "base/QuietPoint.h"

namespace tessivo::api {

namespace {

using Kind = ControlEvent::Kind;

// A reading as the API gives it: null without a reply.
QJsonValue reading(double value) { return value < 0 ? QJsonValue() : QJsonValue(value); }

}  // namespace

// Host leaves the switch and shares the last return, which also answers for a value outside the
// enumeration.
QString origin_name(ControlEvent::Origin origin) {
  switch (origin) {
    case ControlEvent::Origin::Client:
      return QStringLiteral("client");
    case ControlEvent::Origin::Script:
      return QStringLiteral("script");
    case ControlEvent::Origin::FrontEnd:
      return QStringLiteral("front-end");
    case ControlEvent::Origin::Host:
      break;
  }
  return QStringLiteral("host");
}

// The event's one number means something else for each kind: microseconds, a flag, error bits, a
// count of clients. Where a device was asked, a negative number means that no reply came and
// becomes null, so a client can tell that from a real 0.
std::optional<Notice> notice_of(const ControlEvent& e) {
  const auto whole = [&e] { return static_cast<int>(e.value); };
  Notice n;
  switch (e.kind) {
    case Kind::TargetSet:
      n = {QStringLiteral("event.TargetSet"), {{"channel", e.channel}, {"us", e.value}}};
      break;
    case Kind::SwitchSet:
      n = {QStringLiteral("event.SwitchSet"), {{"channel", e.channel}, {"on", e.value != 0}}};
      break;
    case Kind::PositionRead:
      n = {QStringLiteral("event.PositionRead"),
           {{"channel", e.channel}, {"us", reading(e.value)}}};
      break;
    case Kind::SensorRead:
      n = {QStringLiteral("event.SensorRead"),
           {{"channel", e.channel}, {"value", reading(e.value)}}};
      break;
    // Without a reply the bits are null and the names are looked up for 0, so a negative number is
    // never taken as a bit mask.
    case Kind::DeviceErrors:
      n = {QStringLiteral("event.DeviceErrors"),
           {{"device", e.device},
            {"bits", reading(e.value)},
            {"names", QJsonArray::fromStringList(
                          ControlCore::maestroErrorNames(e.value < 0 ? 0 : whole()))}}};
      break;
    // Three outcomes: below 0 gives null, 1 gives true, and any other value gives false.
    case Kind::DeviceMoving:
      n = {QStringLiteral("event.DeviceMoving"),
           {{"device", e.device}, {"moving", e.value < 0 ? QJsonValue() : e.value == 1}}};
      break;
    case Kind::PortOpened:
      n = {QStringLiteral("event.PortOpened"), {{"device", e.text}}};
      break;
    case Kind::PortClosed:
      n = {QStringLiteral("event.PortClosed"), {}};
      break;
    case Kind::PortLost:
      n = {QStringLiteral("event.PortLost"), {{"state", e.text}}};
      break;
    case Kind::ClientLoggedIn:
      n = {QStringLiteral("event.ClientLoggedIn"), {{"address", e.text}, {"clients", whole()}}};
      break;
    case Kind::ClientLoggedOut:
      n = {QStringLiteral("event.ClientLoggedOut"), {{"address", e.text}, {"clients", whole()}}};
      break;
    case Kind::ScriptStarted:
      n = {QStringLiteral("script.started"), {{"name", e.text}}};
      break;
    case Kind::ScriptEnded:
      n = {QStringLiteral("script.ended"), {{"stopped", e.value != 0}}};
      break;
    case Kind::ScriptLine:
      return std::nullopt;
  }
  // Who caused it: a client (its address), a script (its file), a front-end (its sender).
  n.params.insert(QStringLiteral("origin"), origin_name(e.origin));
  if (!e.sender.isEmpty()) n.params.insert(QStringLiteral("sender"), e.sender);
  return n;
}

// The step callback uses notify_, which is declared before steps_ and so is already built when
// steps_ is.
FrontEndSession::FrontEndSession(ControlCore& core, ApiOptions options, Notify notify,
                                 StopWaiting stop_waiting)
    : core_(core),
      api_(core, options),
      calls_(core),
      notify_(std::move(notify)),
      stop_waiting_(std::move(stop_waiting)),
      steps_([this](int line, const QString& text, int skipped) {
        notify_({QStringLiteral("script.line"),
                 {{"line", line}, {"text", text}, {"skipped", skipped}}});
      }) {}

FrontEndSession::~FrontEndSession() { stop(); }

// A second start() without a stop() between does nothing; connecting again would tell every notice
// twice.
void FrontEndSession::start() {
  if (started_) return;
  started_ = true;
  QuietPoint::here();  // follows the thread's event loop from now on
  // Direct connections: what happens is told as it happens, also inside a script's run.
  QObject::connect(
      &core_, &ControlCore::happened, &context_,
      [this](const ControlEvent& event) { on_event(event); }, Qt::DirectConnection);
  const auto legacy = [this](const char* name, QJsonObject params) {
    notify_({QLatin1String(name), std::move(params)});
  };
  // The arguments of these legacy signals come as changeable references. The handlers only copy
  // them into the notice and leave them as they are for the control.
  QObject::connect(
      &core_, &ControlCore::MsgArrived, &context_,
      [legacy](QString& text) {
        legacy("event.MsgArrived", {{"text", text}});
      },
      Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::RecMsgProcessed, &context_,
      [legacy](bool& valid, QString& rest) {
        legacy("event.RecMsgProcessed", {{"valid", valid}, {"rest", rest}});
      },
      Qt::DirectConnection);
  QObject::connect(
      &core_, &ControlCore::Disconnevent, &context_,
      [legacy](QString& text) {
        legacy("event.Disconnevent", {{"text", text}});
      },
      Qt::DirectConnection);
  // This signal names only the property that changed, so the state is read from the control at
  // that moment; other properties are passed over.
  QObject::connect(
      &core_, &ControlCore::propertyChanged, &context_,
      [this, legacy](const QString& key) {
        if (key == QLatin1String("Com_Connected"))
          legacy("event.Com_Connected", {{"state", core_.Com_Connected()}});
      },
      Qt::DirectConnection);
  if (stop_waiting_) wait_watch_ = core_.addScriptWaitWatch(stop_waiting_);
  // Motion::of() makes the player if the control has none yet. The id returned here is what stop()
  // needs to take the listener away again.
  motion_listener_ = Motion::of(core_).listen(
      [this](const QString& name, const QJsonObject& params) { notify_({name, params}); });
}

// Does nothing when not started, so an explicit stop() followed by the destructor's is harmless.
// The watch is removed under the same condition under which start() added it.
void FrontEndSession::stop() {
  if (!started_) return;
  started_ = false;
  if (stop_waiting_) core_.removeScriptWaitWatch(wait_watch_);
  Motion::of(core_).unlisten(motion_listener_);
  QObject::disconnect(&core_, nullptr, &context_, nullptr);
  // The waiting calls are dropped: neither their run nor their refuse is called.
  calls_.clear();
}

void FrontEndSession::on_event(const ControlEvent& event) {
  switch (event.kind) {
    case Kind::ScriptStarted:
      steps_.started();
      break;
    // Steps return early because notice_of() has none for them; StepNotices tells them through the
    // callback set in the constructor.
    case Kind::ScriptLine:
      steps_.step(static_cast<int>(event.value), event.text);
      return;
    case Kind::ScriptEnded:
      steps_.flush();  // the last step is told before the end
      break;
    default:
      break;
  }
  if (std::optional<Notice> notice = notice_of(event)) notify_(*notice);
}

QJsonValue FrontEndSession::call(const QString& sender, const QString& method,
                                 const QJsonObject& params) {
  // The scope lasts until the return, or until an RpcError leaves the method, so the sender's name
  // does not stick to later work.
  const ControlCore::FrontEndCall scope(core_, sender);
  return api_.call(method, params);
}

bool FrontEndSession::may_read() const {
  return core_.portOpen() && !calls_.busy() && core_.quiet() && !core_.clientRequestWaiting();
}

// Cuts first and then replaces one character by one, so the result stays within 80; "a", a line
// feed and "b" come out as "a?b".
QString log_text(const QString& text) {
  QString out = text.left(80);
  for (QChar& c : out)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
  return out;
}

}  // namespace tessivo::api
