#include "api/CallQueue.h"

#include <utility>
#include <vector>

namespace tessivo::api {

namespace {
// While the control is not quiet, the queue looks again this often.
constexpr int kBusyRetryMs = 20;
// The most calls whose readings are fetched in one exchange.
constexpr std::size_t kMaxGroup = 32;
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

CallQueue::~CallQueue() {
  if (gone_ != nullptr) *gone_ = true;
}

void CallQueue::push(Call call) {
  if (!call.wait && core_.scriptRunning()) {
    if (call.refuse) call.refuse(script_running_error());
    return;
  }
  calls_.push_back({std::move(call), next_number_++});
  if (!timer_.isActive()) timer_.start(0);
}

void CallQueue::refuse_unwaiting() {
  std::vector<Call> refused;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->call.wait) {
      ++it;
      continue;
    }
    refused.push_back(std::move(it->call));
    it = calls_.erase(it);
  }
  // Told once the queue is in order again: a refusal may push a call of its own.
  for (Call& call : refused)
    if (call.refuse) call.refuse(script_running_error());
}

std::vector<std::uint64_t> CallQueue::read_ahead() {
  std::vector<std::uint64_t> numbers;
  std::vector<int> channels;
  for (const Waiting& waiting : calls_) {
    if (waiting.call.reads < 0 || channels.size() == kMaxGroup) break;
    channels.push_back(waiting.call.reads);
    numbers.push_back(waiting.number);
  }
  if (channels.size() < 2) return {};
  // The control takes the leading reads of the first one's device; the group ends there.
  numbers.resize(static_cast<std::size_t>(core_.readAhead(channels)));
  return numbers;
}

bool CallQueue::run_front() {
  bool* const gone = gone_;
  Call next = std::move(calls_.front().call);
  calls_.pop_front();
  next.run();
  return !*gone;
}

void CallQueue::drain() {
  if (busy_ || calls_.empty()) return;
  if (!core_.quiet() || core_.clientRequestWaiting()) {
    timer_.start(kBusyRetryMs);
    return;
  }
  // The queue is busy while a group of calls runs, and forgets what the group left of the
  // readings fetched ahead, also when a call throws or the queue goes with its front-end.
  struct Running {
    CallQueue& queue;
    ControlCore& core;
    bool gone = false;
    bool read_ahead = false;
    Running(CallQueue& q, ControlCore& c) : queue(q), core(c) {
      queue.busy_ = true;
      queue.gone_ = &gone;
    }
    ~Running() {
      if (read_ahead) core.forgetReadAhead();
      if (gone) return;
      queue.busy_ = false;
      queue.gone_ = nullptr;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };
  {
    Running running(*this, core_);
    const std::vector<std::uint64_t> group = read_ahead();
    running.read_ahead = !group.empty();
    if (!run_front()) return;
    for (std::size_t k = 1; k < group.size(); ++k) {
      // A call of the group refused as a script started, or dropped as the front-end stopped,
      // ends it; so does a script under way (it serves events between its statements).
      if (calls_.empty() || calls_.front().number != group[k] || core_.scriptRunning()) break;
      if (!run_front()) return;
    }
  }
  // Back to the event loop between groups, so that the line and the sockets are served.
  if (!calls_.empty() && !timer_.isActive()) timer_.start(0);
}

}  // namespace tessivo::api
