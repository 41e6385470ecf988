#include "server/Clock.h"

#include <ctime>

namespace tessivo {

LocalDateTime SystemClock::now() const {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tessivo
