/*
 * Keeps one borrowed clock pointer per thread and falls back on a shared system clock while it is
 * null.
 */
#include "compiler_window/WindowClock.h"

namespace tessivo {
namespace {

class SystemWindowClock : public WindowClock {
 public:
  QDateTime local_now() const override { return QDateTime::currentDateTime(); }
};

const SystemWindowClock kSystemClock{};
thread_local const WindowClock* chosen_clock = nullptr;

}  // namespace

const WindowClock& compiler_window_clock() {
  return chosen_clock != nullptr ? *chosen_clock : kSystemClock;
}

// The pointer is stored as given, so the clock must outlive its use here.
void set_compiler_window_clock(const WindowClock* clock) { chosen_clock = clock; }

}  // namespace tessivo
