#include "api/CallQueue.h"

#include "base/QuietPoint.h"

namespace tessivo::api {

namespace {
// While a script runs or an exchange is under way, the queue looks again this often.
constexpr int kBusyRetryMs = 20;
}  // namespace

CallQueue::CallQueue(ControlCore& core) : core_(core) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [this] { drain(); });
}

void CallQueue::push(std::function<void()> call) {
  calls_.push_back(std::move(call));
  if (!timer_.isActive()) timer_.start(0);
}

void CallQueue::drain() {
  if (busy_ || calls_.empty()) return;
  if (core_.scriptRunning() || !QuietPoint::here()) {
    timer_.start(kBusyRetryMs);
    return;
  }
  std::function<void()> next = std::move(calls_.front());
  calls_.pop_front();
  busy_ = true;
  next();
  busy_ = false;
  // Back to the event loop between calls, so that the line and the sockets are served.
  if (!calls_.empty() && !timer_.isActive()) timer_.start(0);
}

}  // namespace tessivo::api
