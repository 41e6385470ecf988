// The process's file descriptors used up to its limit (at most 4096 of them), and given back
// when the object goes: what a server meets under a flood of connections. Sockets a test needs
// meanwhile are made before.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tessivo::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    top_up();
  }
  // Takes what was freed since (an object deleted later that closed its socket, say).
  void top_up() {
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() {
    give_back();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  void give_back() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  bool used_up() const { return !held_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace tessivo::testing
