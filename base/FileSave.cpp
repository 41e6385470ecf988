/*
 * Replaces a file by writing a complete copy beside it and renaming that over the old name, so a
 * reader finds either the old contents or the new. A save resolves symbolic links first, then
 * creates the work file, sets its mode, writes, syncs, closes and renames, in that order. The
 * first error stops the remaining work, removes the work file and becomes the returned text. The
 * separate space probe uses the same naming and writing helpers but never touches the target.
 */
#include "base/FileSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/FileDescriptor.h"

namespace tessivo {

namespace {

std::string error_text(int number) { return std::strerror(number); }

// Writes all of [size] bytes at [data] to [fd]; 0 or the errno of the write that failed.
int write_all(int fd, const char* data, std::size_t size) {
  // A write may accept fewer bytes than asked, so the loop goes on from where it stopped.
  for (std::size_t put = 0; put < size;) {
    const ssize_t n = ::write(fd, data + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No progress and no errno: reported as an I/O error rather than looping forever.
    if (n == 0) return EIO;
    put += static_cast<std::size_t>(n);
  }
  return 0;
}

// Makes the rename of a file in [folder] durable; a folder that cannot be opened is passed over.
void sync_folder(const std::filesystem::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::filesystem::path save_target(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  if (!std::filesystem::is_symlink(absolute, error)) return absolute;
  // The weak form accepts a link whose target does not exist yet.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute : resolved;
}

std::string save_work_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + kSaveWorkMarker;
}

std::filesystem::path save_work_path(const std::filesystem::path& target) {
  static std::atomic<unsigned> count{0};
  // The work file shares the target's folder because a rename cannot cross file systems; process
  // number and counter keep names apart between processes and threads.
  return target.parent_path() /
         (save_work_prefix(target) + std::to_string(::getpid()) + "-" + std::to_string(++count));
}

std::string failed_save_text(const std::string& error, const std::filesystem::path& target) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as present.
  if (::lstat(target.c_str(), &info) != 0) return error;
  return error + "; the old file is unchanged";
}

std::string why_nothing_fits_beside(const std::filesystem::path& target,
                                    std::initializer_list<std::int64_t> sizes) {
  const std::filesystem::path probe = save_work_path(target);
  const FileDescriptor fd(
      ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return error_text(errno);
  struct statvfs disk {};
  const std::int64_t block = ::fstatvfs(fd.get(), &disk) == 0 && disk.f_bsize > 0
                                 ? static_cast<std::int64_t>(disk.f_bsize)
                                 : 4096;
  std::int64_t bytes = 0;
  // Rounds each size up to whole blocks, an empty file counting as one: with 4096-byte blocks,
  // sizes 0 and 5000 need 4096 + 8192 = 12288 bytes.
  for (const std::int64_t size : sizes)
    bytes += (std::max<std::int64_t>(size, 1) + block - 1) / block * block;
  std::array<char, 1 << 14> zeros{};
  int failed = 0;
  for (std::int64_t left = bytes; left > 0 && failed == 0;) {
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
    failed = write_all(fd.get(), zeros.data(), size);
    left -= static_cast<std::int64_t>(size);
  }
  // Some file systems allocate space late, so a full disk may show only here.
  if (failed == 0 && ::fsync(fd.get()) != 0) failed = errno;
  ::unlink(probe.c_str());
  return failed == 0 ? std::string() : error_text(failed);
}

std::string save_file_in_one_step(const std::string& path, const std::string& bytes) {
  const std::filesystem::path target = save_target(path);
  struct stat old {};
  const bool there = ::stat(target.c_str(), &old) == 0;
  if (!there && errno != ENOENT) return error_text(errno);
  if (there && !S_ISREG(old.st_mode)) return failed_save_text("not a regular file", target);
  // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type.
  const mode_t mode = there ? (old.st_mode & 07777) : 0666;

  // The new file is complete under its own name before it takes the old one's.
  const std::filesystem::path work = save_work_path(target);
  const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed_save_text(error_text(errno), target);
  int failed = 0;
  if (there && ::fchmod(fd, mode) != 0) failed = errno;  // the bits the umask took away
  if (failed == 0) failed = write_all(fd, bytes.data(), bytes.size());
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  // The descriptor is closed even after a failure, but a close error never hides an earlier one.
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && ::rename(work.c_str(), target.c_str()) != 0) failed = errno;
  if (failed != 0) {
    ::unlink(work.c_str());
    return failed_save_text(error_text(failed), target);
  }
  // The new file is already in place, so trouble syncing the folder does not fail the save.
  sync_folder(target.parent_path());
  return {};
}

}  // namespace tessivo
