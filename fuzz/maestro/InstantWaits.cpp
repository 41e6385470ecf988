// The waiting primitives of base/Waits.h for the fuzz target, in place of base/Waits.cpp: a
// wait returns at once and no event loop runs, so that the fixed reply collection of an
// exchange (ten reads 20 ms apart) costs no real time. The stop flags and the path rules are
// those of the product. A function added to Waits.h that the command layer calls must be
// added here too; the link says so.
#include <atomic>

#include "base/ControlState.h"
#include "base/Waits.h"

namespace tessivo {

namespace {
std::atomic<bool> g_signal_stop{false};
}  // namespace

void waitnow(int32_t) {}

void process_pending_events() {}

void request_stop_from_signal() { g_signal_stop.store(true, std::memory_order_relaxed); }
bool stop_requested_from_signal() { return g_signal_stop.load(std::memory_order_relaxed); }

bool script_stop_wanted(ControlState& state) {
  if (state.engine.engine_idle) return false;
  if (stop_requested_from_signal()) state.engine.stop_requested = true;
  return state.engine.stop_requested;
}

void wait_unless_stopped(ControlState&, int32_t, bool (*)(void*), void*) {}

std::string path_filter(const std::string& pathstr) {
  if (!pathstr.empty() && pathstr.back() == '/') return pathstr.substr(0, pathstr.size() - 1);
  return pathstr;
}

std::string working_path(const std::string& folder, const std::string& name) {
  return path_filter(folder) + "/" + name;
}

}  // namespace tessivo
