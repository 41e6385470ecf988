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
static_assert(std::atomic<bool>::is_always_lock_free);
// How often a wait looks for a stop.
constexpr int32_t kStopCheckSliceMs = 5;
}  // namespace

void request_stop_from_signal() { g_signal_stop.store(true, std::memory_order_relaxed); }
bool stop_requested_from_signal() { return g_signal_stop.load(std::memory_order_relaxed); }

bool script_stop_wanted(ControlState& state) {
  if (state.engine.engine_idle) return false;
  if (stop_requested_from_signal()) state.engine.stop_requested = true;
  return state.engine.stop_requested;
}

void wait_unless_stopped(ControlState& state, int32_t ms, bool (*also_stop)(void*),
                         void* context) {
  if (ms <= 0) return waitnow(ms);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (script_stop_wanted(state)) return;
    if (also_stop != nullptr && also_stop(context)) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<int64_t>(left.count(), kStopCheckSliceMs)));
  }
}

void wait_serving_events(ControlState& state, int32_t ms, bool (*also_stop)(void*),
                         void* context) {
  if (ms <= 0) return waitnow(ms);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0 && QCoreApplication::instance() != nullptr)
      QCoreApplication::processEvents(QEventLoop::AllEvents,
                                      static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (script_stop_wanted(state)) return;
    if (also_stop != nullptr && also_stop(context)) return;
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (rest.count() <= 0) return;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<int64_t>(rest.count(), kStopCheckSliceMs)));
  }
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
  if (!pathstr.empty() && pathstr.back() == '/') return pathstr.substr(0, pathstr.size() - 1);
  return pathstr;
}

std::string working_path(const std::string& folder, const std::string& name) {
  return path_filter(folder) + "/" + name;
}

}  // namespace tessivo
