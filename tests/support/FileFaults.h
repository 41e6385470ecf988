// Real file system faults for the tests of saving and reading files: a small tmpfs that can be
// filled up, a scope in which root's right to write everywhere is put aside, and sparse files
// of any size. What needs root says why it cannot be set up, for GTEST_SKIP.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tessivo::testing {

// A tmpfs of a few pages mounted on a folder in a mount namespace of the calling thread's own:
// no other process sees it (programs the thread starts do), and it goes with the process even
// when a test ends early.
class SmallFilesystem {
 public:
  SmallFilesystem() = default;
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  ~SmallFilesystem() { unmount(); }

  // Mounts a tmpfs of [bytes] on [folder] (made when missing). Empty when it is mounted, else
  // why not.
  std::string mount(const std::string& folder, std::size_t bytes = 64 * 1024) {
    if (::geteuid() != 0) return "mounting a small tmpfs needs root";
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
      return "cannot make " + folder + ": " + std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("cannot have a mount namespace of its own: ") + std::strerror(errno);
    // Mounts made here stay here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tessivo-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0)
      return "cannot mount a tmpfs on " + folder + ": " + std::strerror(errno);
    folder_ = folder;
    return {};
  }

  // Takes all the free space but [leave] bytes with the file "filler"; whether it did.
  bool fill(std::size_t leave = 0) {
    const std::string path = folder_ + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> page(4096, 'f');
    bool full = false;
    off_t size = 0;
    for (int i = 0; i < 1 << 20 && !full; ++i) {
      const ssize_t n = ::write(fd, page.data(), page.size());
      if (n > 0) size += n;
      full = n < 0 && errno == ENOSPC;
      if (n < 0 && !full) break;
    }
    const off_t kept = size - static_cast<off_t>(leave);
    const bool left = full && kept >= 0 && ::ftruncate(fd, kept) == 0;
    ::close(fd);
    return left;
  }

  // Gives the space back.
  void empty() {
    if (!folder_.empty()) ::unlink((folder_ + "/filler").c_str());
  }

  void unmount() {
    if (folder_.empty()) return;
    ::umount2(folder_.c_str(), MNT_DETACH);
    folder_.clear();
  }

 private:
  std::string folder_;
};

// For its scope, a process that runs as root takes the effective user and group of nobody, so
// that file permissions bind it as they bind an ordinary user; an ordinary user stays as it is.
// The folders on the way to the files a test uses must let nobody through (0755).
class WithoutRootRights {
 public:
  static constexpr uid_t kNobody = 65534;

  WithoutRootRights() {
    if (::geteuid() != 0) return;
    if (::setegid(kNobody) != 0) return;
    if (::seteuid(kNobody) != 0) {
      ::setegid(0);
      return;
    }
    dropped_ = true;
  }
  ~WithoutRootRights() {
    if (!dropped_) return;
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
  }
  WithoutRootRights(const WithoutRootRights&) = delete;
  WithoutRootRights& operator=(const WithoutRootRights&) = delete;

  // Why [folder] does not refuse this process a new file (empty when it does): the rights to
  // write anywhere could not be put aside.
  static std::string unless_refused(const std::string& folder) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) return {};
    return "the folder stays writable for this process (it may write anywhere)";
  }

 private:
  bool dropped_ = false;
};

// Makes [path] a file of [size] bytes that starts with [head] and holds zeros after it, sparse:
// as large as asked at no cost of disk or time.
inline bool make_sparse_file(const std::string& path, std::int64_t size,
                             const std::string& head = {}) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  return ::close(fd) == 0 && written && sized;
}

}  // namespace tessivo::testing
