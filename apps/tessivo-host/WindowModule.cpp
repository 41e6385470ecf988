/*
 * Finds the window module near the running program, loads it and asks its entry function for the
 * front end. The first candidate that loads and has the entry wins; the failures before it matter
 * only when none does.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "HostFrontEnd.h"

namespace tessivo::host {

namespace {

// The folder of the running program.
std::string program_folder() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/'));
}

}  // namespace

HostFrontEnd* load_window_front_end(std::string& error) {
  const std::string folder = program_folder();
  // Beside the program in a build tree; in the library folder once installed.
  const std::vector<std::string> candidates = {
      folder + "/" TESSIVO_HOST_WINDOW_MODULE,
      folder + "/" TESSIVO_HOST_BIN_TO_MODULE_DIR "/" TESSIVO_HOST_WINDOW_MODULE};
  std::string reasons;
  for (const std::string& path : candidates) {
    // An absent file adds no reason; only one that is there but fails does.
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      reasons += std::string("; ") + ::dlerror();
      continue;
    }
    auto entry = reinterpret_cast<FrontEndEntry>(::dlsym(module, kFrontEndEntry));
    if (entry == nullptr) {
      reasons += "; " + path + " has no " + kFrontEndEntry;
      continue;
    }
    // The module is not closed here: the front end's code lives in it.
    return entry();
  }
  error = "cannot load the window module " TESSIVO_HOST_WINDOW_MODULE " (looked in " + folder +
          " and " + folder + "/" TESSIVO_HOST_BIN_TO_MODULE_DIR + reasons +
          "); run with --headless";
  return nullptr;
}

}  // namespace tessivo::host
