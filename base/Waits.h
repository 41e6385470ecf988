// The waiting primitives every part of the control uses: a sleep that handles no events,
// the event pump, and the working-folder path rule.
#pragma once

#include <cstdint>
#include <string>

namespace tessivo {

struct ControlState;

// Sleeps [valu1] milliseconds without handling events; 0 yields the time slice, a negative
// value returns at once.
void waitnow(int32_t valu1);

// Lets the thread handle every event already waiting, then returns. Re-entrant.
void process_pending_events();

// A stop of the running script asked from a signal handler (SIGINT, SIGTERM, SIGHUP) or
// another thread: async-signal-safe. It holds for the rest of the process.
void request_stop_from_signal();
bool stop_requested_from_signal();

// True while a script runs on [state]'s engine and has been asked to stop; takes a stop
// asked from a signal into the engine's own flag. Every wait inside a script ends early
// when this turns true.
bool script_stop_wanted(ControlState& state);

// Sleeps up to [ms] milliseconds without handling events, ending as soon as
// script_stop_wanted([state]) or [also_stop] (when given) turns true; checked every few
// milliseconds. 0 yields the time slice, a negative value returns at once, as waitnow.
void wait_unless_stopped(ControlState& state, int32_t ms, bool (*also_stop)(void*) = nullptr,
                         void* context = nullptr);

// As wait_unless_stopped, and the thread handles its pending events at every check: a script's
// D. New connections are taken and logged in meanwhile, stops and notifications go through and
// windows repaint, while every request that acts on the robot waits for the script's end as it
// does between statements. The events take their time from the wait, never add to it (beyond
// the one event being handled at the deadline).
void wait_serving_events(ControlState& state, int32_t ms, bool (*also_stop)(void*) = nullptr,
                         void* context = nullptr);

// [pathstr] without one trailing '/'.
std::string path_filter(const std::string& pathstr);

// path_filter([folder]) + "/" + [name]: every path built from the working folder.
std::string working_path(const std::string& folder, const std::string& name);

}  // namespace tessivo
