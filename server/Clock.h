// The local wall clock as the server's sensor log reads it, behind an interface so that a
// test can fix the time.
#pragma once

#include "script/LocalTime.h"

namespace tessivo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalDateTime now() const = 0;
};

// The process's local time.
class SystemClock : public Clock {
 public:
  LocalDateTime now() const override;
};

// The clock of the process, used unless a caller sets another.
Clock& system_clock();

// A clock that stays where it is set.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalDateTime time = {}) : time_(time) {}
  LocalDateTime now() const override { return time_; }
  void set(LocalDateTime time) { time_ = time; }

 private:
  LocalDateTime time_;
};

}  // namespace tessivo
