// Waiting in a test as a program's own event loop waits: the loop blocks when there is nothing
// to do, so the code under test meets the quiet points at which it starts its own work (the
// window's runs and reads, the web server's and the MQTT bridge's queued calls).
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <functional>

namespace tessivo::testing {

// Runs a real event loop until [done] holds, looking every 2 ms; false after [timeout_ms].
inline bool run_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QElapsedTimer waited;
  waited.start();
  bool met = false;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) {
      met = true;
      loop.quit();
    } else if (waited.elapsed() > timeout_ms) {
      loop.quit();
    }
  });
  poll.start(2);
  loop.exec();
  return met;
}

// Runs a real event loop for [ms].
inline void run_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace tessivo::testing
