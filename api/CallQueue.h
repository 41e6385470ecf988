// The calls a front-end of the control (the web API, the MQTT bridge) takes from its clients,
// run one at a time on the control's thread in the order they came, where the control is quiet
// (ControlCore::quiet: none while another is under way, none inside a Maestro exchange, none
// while a script runs) and after a TCP client's waiting request. A call never waits for a
// running script unless its caller asked it to: one that would is refused at once, and so is
// every call still waiting its turn when a script starts, so that nothing is carried out later
// unasked.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstddef>
#include <deque>
#include <functional>

#include "api/JsonRpc.h"
#include "tessivo/ControlCore.h"

namespace tessivo::api {

class CallQueue {
 public:
  struct Call {
    std::function<void()> run;
    // Told instead of running, with script_running_error(), when the call would have to wait
    // for a running script and [wait] is false.
    std::function<void(const RpcError&)> refuse;
    bool wait = false;  // the caller asked to wait for a running script's end
  };

  explicit CallQueue(ControlCore& core);
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  void push(Call call);
  std::size_t size() const { return calls_.size(); }
  void clear() { calls_.clear(); }
  // A call is running now.
  bool busy() const { return busy_; }

 private:
  void drain();
  // Refuses every waiting call that may not wait for a script.
  void refuse_unwaiting();

  ControlCore& core_;
  std::deque<Call> calls_;
  bool busy_ = false;
  QTimer timer_;
  QObject context_;  // the core's events are connected to this
};

}  // namespace tessivo::api
