/*
 * Gives scripts sleeps that can be cut short, beside a plain sleep, an event pump and path
 * joining. Both script waits run one loop that sleeps in short slices towards a fixed deadline and
 * asks script_stop_wanted between slices. A process-wide atomic flag brings in a stop from
 * outside; script_stop_wanted copies it into the engine on the calling thread, so a signal handler
 * never touches ControlState.
 */
#include "base/Waits.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/ControlState.h"

namespace tessivo {

namespace {
std::atomic<bool> g_signal_stop{false};
// A signal handler may only touch lock-free atomics, so a platform without them fails to build
// here.
static_assert(std::atomic<bool>::is_always_lock_free);
// How often a wait looks for a stop.
constexpr int32_t kStopCheckSliceMs = 5;
}  // namespace

void request_stop_from_signal() { g_signal_stop.store(true, std::memory_order_relaxed); }
bool stop_requested_from_signal() { return g_signal_stop.load(std::memory_order_relaxed); }

bool script_stop_wanted(ControlState& state) {
  // With no script running, a signal's stop is not copied yet; its flag is never cleared, so the
  // next script meets it at its first check.
  if (state.engine.engine_idle) return false;
  if (stop_requested_from_signal()) state.engine.stop_requested = true;
  return state.engine.stop_requested;
}

namespace {

// The wait of a script: up to [ms], checked every kStopCheckSliceMs, and the thread's events
// handled at each check when [serve_events] (for at most what is left of the wait).
void wait_for_stop(ControlState& state, int32_t ms, bool (*also_stop)(void*), void* context,
                   bool serve_events) {
  if (ms <= 0) return waitnow(ms);
  using Clock = std::chrono::steady_clock;
  // Fixed once, so time spent in event handlers or also_stop counts against the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  const auto left = [&] {
    // Rounds up: 0.3 ms left counts as 1, where truncating to 0 would end the wait early.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };
  for (;;) {
    if (serve_events && QCoreApplication::instance() != nullptr && left() > 0)
      QCoreApplication::processEvents(QEventLoop::AllEvents,
                                      static_cast<int>(std::min<int64_t>(left(), 50)));
    // Checked before the first sleep, so a stop already asked for costs no slice.
    if (script_stop_wanted(state)) return;
    if (also_stop != nullptr && also_stop(context)) return;
    const int64_t rest = left();
    if (rest <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(rest, kStopCheckSliceMs)));
  }
}

}  // namespace

void wait_unless_stopped(ControlState& state, int32_t ms, bool (*also_stop)(void*),
                         void* context) {
  wait_for_stop(state, ms, also_stop, context, false);
}

void wait_serving_events(ControlState& state, int32_t ms, bool (*also_stop)(void*),
                         void* context) {
  wait_for_stop(state, ms, also_stop, context, true);
}

void waitnow(int32_t valu1) {
  if (valu1 < 0) return;
  if (valu1 == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(valu1));
}

void process_pending_events() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

std::string path_filter(const std::string& pathstr) {
  // Removes one slash only: "/a//" becomes "/a/". "/" becomes empty, and working_path puts the
  // slash back.
  if (!pathstr.empty() && pathstr.back() == '/') return pathstr.substr(0, pathstr.size() - 1);
  return pathstr;
}

std::string working_path(const std::string& folder, const std::string& name) {
  return path_filter(folder) + "/" + name;
}

}  // namespace tessivo
