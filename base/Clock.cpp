/*
 * Reads local time through Qt, behind one shared clock without state.
 */
#include "base/Clock.h"

namespace tessivo {

QDateTime SystemClock::local_now() const { return QDateTime::currentDateTime(); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tessivo
