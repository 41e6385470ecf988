#include "api/CallQueue.h"

#include <utility>
#include <vector>

namespace tessivo::api {

namespace {
// While the control is not quiet, the queue looks again this often.
constexpr int kBusyRetryMs = 20;
}  // namespace

CallQueue::CallQueue(ControlCore& core) : core_(core) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { drain(); });
  QObject::connect(
      &core_, &ControlCore::happened, &context_,
      [this](const ControlEvent& event) {
        if (event.kind == ControlEvent::Kind::ScriptStarted) refuse_unwaiting();
      },
      Qt::DirectConnection);
}

void CallQueue::push(Call call) {
  if (!call.wait && core_.scriptRunning()) {
    if (call.refuse) call.refuse(script_running_error());
    return;
  }
  calls_.push_back(std::move(call));
  if (!timer_.isActive()) timer_.start(0);
}

void CallQueue::refuse_unwaiting() {
  std::vector<Call> refused;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->wait) {
      ++it;
      continue;
    }
    refused.push_back(std::move(*it));
    it = calls_.erase(it);
  }
  // Told once the queue is in order again: a refusal may push a call of its own.
  for (Call& call : refused)
    if (call.refuse) call.refuse(script_running_error());
}

void CallQueue::drain() {
  if (busy_ || calls_.empty()) return;
  if (!core_.quiet() || core_.clientRequestWaiting()) {
    timer_.start(kBusyRetryMs);
    return;
  }
  Call next = std::move(calls_.front());
  calls_.pop_front();
  struct Busy {
    bool& flag;
    explicit Busy(bool& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
  };
  {
    const Busy busy(busy_);
    next.run();
  }
  // Back to the event loop between calls, so that the line and the sockets are served.
  if (!calls_.empty() && !timer_.isActive()) timer_.start(0);
}

}  // namespace tessivo::api
