// The local clock the compiler window reads for its compile header and new file names,
// settable per thread so that tests can fix the time.
#pragma once

#include <QDateTime>

namespace tessivo {

class WindowClock {
 public:
  virtual ~WindowClock() = default;
  virtual QDateTime local_now() const = 0;
};

// The clock the window of this thread uses: the system's local time unless a test set one.
const WindowClock& compiler_window_clock();

// Makes [clock] the window clock of this thread (not owned; nullptr restores the system clock).
void set_compiler_window_clock(const WindowClock* clock);

// A clock that stays where it is set.
class FixedWindowClock : public WindowClock {
 public:
  explicit FixedWindowClock(QDateTime time) : time_(std::move(time)) {}
  QDateTime local_now() const override { return time_; }
  void set(QDateTime time) { time_ = std::move(time); }
  void advance_seconds(int seconds) { time_ = time_.addSecs(seconds); }

 private:
  QDateTime time_;
};

}  // namespace tessivo
