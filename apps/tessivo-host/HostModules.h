// The parts of tessivo-host that bring libraries a plain headless host does without live in
// modules of their own, loaded only by a host that needs them: the window (Qt Gui and Widgets)
// and the MQTT bridge (libmosquitto and OpenSSL).
#pragma once

#include <string>

namespace tessivo::host {

// The entry point [entry] of module [file], looked for beside the program (a build tree) and
// in the installed library folder; nullptr with [error] saying where it looked and why not.
void* load_module_entry(const char* file, const char* entry, std::string& error);

}  // namespace tessivo::host
