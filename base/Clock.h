// The local wall clock the control reads: the time of each line of the server's sensor log,
// the compiler window's compile header and the names of the files it creates. Behind an
// interface so that a test can fix the time.
#pragma once

#include <QDateTime>

namespace tessivo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual QDateTime local_now() const = 0;
};

// The machine's local time.
class SystemClock : public Clock {
 public:
  QDateTime local_now() const override;
};

// The system clock, used unless a caller sets another.
const Clock& system_clock();

// A clock that stays where it is set.
class FixedClock : public Clock {
 public:
  explicit FixedClock(QDateTime time) : time_(std::move(time)) {}
  QDateTime local_now() const override { return time_; }
  void set(QDateTime time) { time_ = std::move(time); }
  void advance_seconds(int seconds) { time_ = time_.addSecs(seconds); }

 private:
  QDateTime time_;
};

}  // namespace tessivo
