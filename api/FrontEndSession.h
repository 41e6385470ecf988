// What every front-end of the control that serves the API (the web server, the MQTT bridge)
// holds the same way: the API's methods, the queue its clients' calls wait in, what the control
// tells (a script's start, steps and end, the control's events) as notices, the look for a
// stop while a script waits, and when the front-end may start reads of its own.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>

#include "api/Api.h"
#include "api/ApiOptions.h"
#include "api/CallQueue.h"
#include "api/StepNotices.h"
#include "tessivo/ControlCore.h"

namespace tessivo::api {

class FrontEndSession {
 public:
  // A notice, named as the web API's notifications are ("script.started", "script.line",
  // "script.ended", "event.MsgArrived", "event.RecMsgProcessed", "event.Disconnevent",
  // "event.Com_Connected"; see docs/api.md), with its parameters.
  using Notify = std::function<void(const QString& name, const QJsonObject& params)>;
  // Whether a client of this front-end asked to stop, looked at without reading while a
  // script waits in a D (see ControlCore::addScriptWaitWatch).
  using StopWaiting = std::function<bool()>;

  // [core] must outlive the session. Nothing is told before start().
  FrontEndSession(ControlCore& core, ApiOptions options, Notify notify,
                  StopWaiting stop_waiting = {});
  ~FrontEndSession();
  FrontEndSession(const FrontEndSession&) = delete;
  FrontEndSession& operator=(const FrontEndSession&) = delete;

  // Starts and ends telling the control's notices and looking for stops.
  void start();
  void stop();

  ControlCore& core() { return core_; }
  Api& api() { return api_; }
  CallQueue& calls() { return calls_; }

  // Whether the front-end may start a read of its own (polled readings) now: no call of its
  // own is under way, and the control's thread stands at a quiet point of its event loop, or
  // between a script's statements in fast timing (in compatible timing each read would hold
  // the script 200 ms).
  bool may_read() const;

 private:
  ControlCore& core_;
  Api api_;
  CallQueue calls_;
  Notify notify_;
  StopWaiting stop_waiting_;
  StepNotices steps_;
  QObject context_;  // the core's signals are connected to this while started
  bool started_ = false;
  int wait_watch_ = 0;
};

// A text a sender chose (an address, a topic, a method name), fit for one line of the host's
// log: at most 80 characters, control characters shown as '?'.
QString log_text(const QString& text);

}  // namespace tessivo::api
