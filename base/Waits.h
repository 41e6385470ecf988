// The waiting primitives every part of the control uses: a sleep that handles no events,
// the event pump, and the working-folder path rule.
#pragma once

#include <cstdint>
#include <string>

namespace tessivo {

// Sleeps [valu1] milliseconds without handling events; 0 yields the time slice, a negative
// value returns at once.
void waitnow(int32_t valu1);

// Lets the thread handle every event already waiting, then returns. Re-entrant.
void process_pending_events();

// [pathstr] without one trailing '/'.
std::string path_filter(const std::string& pathstr);

// path_filter([folder]) + "/" + [name]: every path built from the working folder.
std::string working_path(const std::string& folder, const std::string& name);

}  // namespace tessivo
