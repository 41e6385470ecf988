#include "base/Waits.h"

#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace tessivo {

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
