/*
 * Turns the system clock's current time into local calendar fields.
 */
#include "script/LocalTime.h"

#include <ctime>

namespace tessivo {

LocalDateTime system_local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, so 124 becomes 2024.
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace tessivo
