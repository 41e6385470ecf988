/*
 * Finds a module's library file, loads it and looks up its entry point by name; the window and the
 * MQTT bridge both come in this way. Each loader casts the address found to its own function type
 * and calls it. Nothing checks that cast, so a module's entry and the type declared for it must
 * change together. A module that loaded stays loaded, since the objects it hands out run its code.
 */
#include "HostModules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "HostFrontEnd.h"
#include "MqttFront.h"

namespace tessivo::host {

namespace {

// The folder of the running program.
std::string program_folder() {
  char path[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/'));
}

}  // namespace

void* load_module_entry(const char* file, const char* entry, std::string& error) {
  const std::string folder = program_folder();
  // Beside the program in a build tree; in the library folder once installed.
  const std::vector<std::string> candidates = {
      folder + "/" + file, folder + "/" TESSIVO_HOST_BIN_TO_MODULE_DIR "/" + file};
  std::string reasons;
  for (const std::string& path : candidates) {
    // A missing file adds no reason, as the final message names both folders anyway; reasons are
    // kept for files that exist but fail.
    if (::access(path.c_str(), F_OK) != 0) continue;
    // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first
    // call later.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      reasons += std::string("; ") + ::dlerror();
      continue;
    }
    if (void* found = ::dlsym(module, entry)) return found;
    reasons += "; " + path + " has no " + entry;
  }
  error = std::string("cannot load the module ") + file + " (looked in " + folder + " and " +
          folder + "/" TESSIVO_HOST_BIN_TO_MODULE_DIR + reasons + ")";
  return nullptr;
}

HostFrontEnd* load_window_front_end(std::string& error) {
  void* entry = load_module_entry(TESSIVO_HOST_WINDOW_MODULE, kFrontEndEntry, error);
  if (entry == nullptr) {
    error += "; run with --headless";
    return nullptr;
  }
  return reinterpret_cast<FrontEndEntry>(entry)();
}

std::unique_ptr<MqttFront> load_mqtt_front(ControlCore& core, const mqtt::MqttOptions& options,
                                           std::function<void(const QString&)> log,
                                           std::string& error) {
  void* entry = load_module_entry(TESSIVO_HOST_MQTT_MODULE, kMqttEntry, error);
  if (entry == nullptr) return nullptr;
  // The module's entry creates the object with new; the unique_ptr takes it over.
  return std::unique_ptr<MqttFront>(
      reinterpret_cast<MqttEntry>(entry)(core, options, std::move(log)));
}

}  // namespace tessivo::host
