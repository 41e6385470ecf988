// A local date and time as the control's clocks report it: the script executor's `O` test,
// the sensor log. Standard C++ only.
#pragma once

namespace tessivo {

// Year in full, month 1..12, hour in 24-hour form.
struct LocalDateTime {
  int year = 2000;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local time of this machine.
LocalDateTime system_local_now();

}  // namespace tessivo
