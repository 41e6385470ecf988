// The calls a front-end of the control (the web API, the MQTT bridge) takes from its clients,
// run one at a time on the control's thread in the order they came, where the control is quiet
// (ControlCore::quiet: none while another is under way, none inside a Maestro exchange, none
// while a script runs) and after a TCP client's waiting request. A call never waits for a
// running script unless its caller asked it to: one that would is refused at once, and so is
// every call still waiting its turn when a script starts, so that nothing is carried out later
// unasked.
//
// A call may say which channel's reading it asks for. In fast timing, when the call at the
// front reads and the calls right after it read channels of the same device, the control
// fetches all their readings in one exchange first (ControlCore::readAhead); the calls then
// run one after the other, each answering and telling as alone, before the queue goes back to
// the event loop. Anything else in between (a move, a read of another device, another method)
// ends the group, so that the frames keep the calls' order on the line.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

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
    // The wire channel whose reading the call asks for (Api::reads_channel), -1 when it does
    // something else.
    int reads = -1;
  };

  explicit CallQueue(ControlCore& core);
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  void push(Call call);
  std::size_t size() const { return calls_.size(); }
  void clear() { calls_.clear(); }
  // A call is running now.
  bool busy() const { return busy_; }

 private:
  struct Waiting {
    Call call;
    std::uint64_t number;  // in the order of push
  };

  void drain();
  // The numbers of the calls at the front whose readings the control fetched ahead, in
  // order; none when it fetched nothing.
  std::vector<std::uint64_t> read_ahead();
  // Takes the front call out and runs it; false when the queue went away meanwhile.
  bool run_front();
  // Refuses every waiting call that may not wait for a script.
  void refuse_unwaiting();

  ControlCore& core_;
  std::deque<Waiting> calls_;
  std::uint64_t next_number_ = 0;
  bool busy_ = false;
  // Set while drain() runs; the destructor tells it through this that the queue is gone.
  bool* gone_ = nullptr;
  QTimer timer_;
  QObject context_;  // the core's events are connected to this
};

}  // namespace tessivo::api
