// What every front-end of the control that serves the API (the web server, the MQTT bridge)
// holds the same way: the API's methods and the scope each call runs in, the queue its clients'
// calls wait in, what the control tells (its one stream of what happened, and the legacy
// events) as notices, the look for a stop while a script waits, and when the front-end may
// start reads of its own.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "api/Api.h"
#include "api/ApiOptions.h"
#include "api/CallQueue.h"
#include "api/StepNotices.h"
#include "tessivo/ControlCore.h"

namespace tessivo::api {

// One thing the control tells, named and with the parameters docs/api.md gives for the web
// API's notifications: "script.started", "script.line", "script.ended", "sequence.started",
// "sequence.frame", "sequence.ended", and "event.<Kind>" for
// the rest (event.TargetSet, event.PortLost, ..., and the legacy event.MsgArrived,
// event.RecMsgProcessed, event.Disconnevent, event.Com_Connected).
struct Notice {
  QString name;
  QJsonObject params;
};

// The notice of [event]; none for a script's step, which StepNotices tells.
std::optional<Notice> notice_of(const ControlEvent& event);
// "client", "script", "front-end" or "host".
QString origin_name(ControlEvent::Origin origin);

class FrontEndSession {
 public:
  using Notify = std::function<void(const Notice& notice)>;
  // Whether a client of this front-end asked to stop, looked at without reading while a
  // script waits in a D (see ControlCore::addScriptWaitWatch).
  using StopWaiting = std::function<bool()>;

  // [core] must outlive the session. Nothing is told before start().
  FrontEndSession(ControlCore& core, ApiOptions options, Notify notify,
                  StopWaiting stop_waiting = {});
  ~FrontEndSession();
  FrontEndSession(const FrontEndSession&) = delete;
  FrontEndSession& operator=(const FrontEndSession&) = delete;

  // Starts and ends telling the control's notices and looking for stops; stop() also drops
  // the calls that wait.
  void start();
  void stop();

  ControlCore& core() { return core_; }
  Api& api() { return api_; }
  CallQueue& calls() { return calls_; }

  // Runs API method [method] for [sender] ("web 127.0.0.1:40312", "mqtt"): what the control
  // does meanwhile is told as that front-end's doing. Throws RpcError as Api::call does.
  QJsonValue call(const QString& sender, const QString& method, const QJsonObject& params);

  // Whether the front-end may start a read of its own (polled readings) now: the serial port is
  // open, no call of its own is under way, the control is quiet (no script runs, no exchange is
  // under way) and no TCP client's request waits to go first.
  bool may_read() const;

 private:
  void on_event(const ControlEvent& event);

  ControlCore& core_;
  Api api_;
  CallQueue calls_;
  Notify notify_;
  StopWaiting stop_waiting_;
  StepNotices steps_;
  QObject context_;  // the core's signals are connected to this while started
  bool started_ = false;
  int wait_watch_ = 0;
  int motion_listener_ = 0;
};

// A text a sender chose (an address, a topic, a method name), fit for one line of the host's
// log: at most 80 characters, control characters shown as '?'.
QString log_text(const QString& text);

}  // namespace tessivo::api
