// The calls a front-end of the control (the web API, the MQTT bridge) takes from its clients,
// run one at a time on the control's thread in the order they came: none while another is
// under way (a script run serves events in its yields), none while a script runs, and none
// inside a Maestro exchange a TCP client's request has under way (it serves events while it
// collects its reply), but at the event loop's next quiet point.
#pragma once

#include <QTimer>
#include <cstddef>
#include <deque>
#include <functional>

#include "tessivo/ControlCore.h"

namespace tessivo::api {

class CallQueue {
 public:
  explicit CallQueue(ControlCore& core);

  void push(std::function<void()> call);
  std::size_t size() const { return calls_.size(); }
  void clear() { calls_.clear(); }
  // A call is running now.
  bool busy() const { return busy_; }

 private:
  void drain();

  ControlCore& core_;
  std::deque<std::function<void()>> calls_;
  bool busy_ = false;
  QTimer timer_;
};

}  // namespace tessivo::api
