/*
 * Supplies local time through one shared clock.
 */
#include "server/Clock.h"

namespace tessivo {

LocalDateTime SystemClock::now() const { return system_local_now(); }

Clock& system_clock() {
  // Built on the first call, thread-safely.
  static SystemClock clock;
  return clock;
}

}  // namespace tessivo
