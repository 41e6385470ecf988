// Whether the thread stands at a quiet point of its event loop, where a front-end may start a
// Maestro exchange of its own. An exchange serves the thread's events while it collects its
// reply (in compatible timing), and a script serves them between its statements: an event
// handled there must not start another exchange in the middle. Exchanges run inside event
// handlers and serve events without ever waiting for them, so the loop only waits where none is
// under way: the thread is at a quiet point from the moment its loop is about to wait until an
// event handler serves events again. A loop of its own that an event handler runs inside an
// exchange (a modal dialog) does wait: no point is quiet while the thread's Maestro layer has an
// exchange under way.
#pragma once

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QPointer>
#include <QThread>

#include "base/ControlState.h"

namespace tessivo {

class QuietPoint {
 public:
  // True at a quiet point of the calling thread's event loop; false until its loop first waited.
  static bool here() {
    QuietPoint& point = instance();
    point.watch();
    return point.quiet_ && !control_state().exchange_under_way;
  }

 private:
  static QuietPoint& instance() {
    thread_local QuietPoint point;
    return point;
  }

  // Follows the thread's current dispatcher (a new application brings a new one).
  void watch() {
    QAbstractEventDispatcher* dispatcher =
        QAbstractEventDispatcher::instance(QThread::currentThread());
    if (dispatcher == dispatcher_) return;
    dispatcher_ = dispatcher;
    quiet_ = false;
    if (dispatcher == nullptr) return;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                     [this] { quiet_ = true; });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher,
                     [this] { quiet_ = false; });
  }

  QPointer<QAbstractEventDispatcher> dispatcher_;
  bool quiet_ = false;
};

}  // namespace tessivo
