#include "base/LockFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSysInfo>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "base/FileDescriptor.h"

namespace tessivo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a lock that is held, or still fresh, is looked at again.
constexpr milliseconds kLookAgain{10};
// A lock record is a few short lines: the process number, the program, the host, ...
constexpr qsizetype kRecordBytes = 4096;

enum class Verdict {
  Gone,     // no file (any more): removed here, or by its owner
  Held,     // somebody holds it, or it is not ours to judge
  Fresh,    // no process number in it yet, and young: its owner may be writing it
  Changed,  // another file took its name while it was looked at
};

bool process_running(qint64 pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Verdict judge_and_remove(const QByteArray& path) {
  const FileDescriptor file(
      ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? Verdict::Gone : Verdict::Held;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Verdict::Held;

  QByteArray record(kRecordBytes, '\0');
  qsizetype size = 0;
  while (size < record.size()) {
    const ssize_t n =
        ::read(file.get(), record.data() + size, static_cast<size_t>(record.size() - size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Verdict::Held;
    if (n == 0) break;
    size += n;
  }
  record.truncate(size);
  const QList<QByteArray> lines = record.split('\n');
  bool numbered = false;
  const qint64 pid = lines.value(0).trimmed().toLongLong(&numbered);
  if (numbered && pid > 0 && pid <= std::numeric_limits<pid_t>::max()) {
    // QLockFile writes the host third; a lock another machine holds is not ours to judge.
    const QByteArray host = lines.value(2).trimmed();
    if (!host.isEmpty() && host != QSysInfo::machineHostName().toUtf8()) return Verdict::Held;
    if (process_running(pid)) return Verdict::Held;
  } else {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 age_ms = (static_cast<qint64>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                          (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    // A clock set back makes a file look younger than it is; far off either way, it is old.
    if (age_ms < kFreshLock.count() && age_ms > -kFreshLock.count()) return Verdict::Fresh;
  }

  // A running owner holds an flock on its lock file; whoever removes one holds it too, so two
  // that find the same abandoned file never both remove it.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return Verdict::Held;
  struct stat named {};
  if (::lstat(path.constData(), &named) != 0)
    return errno == ENOENT ? Verdict::Gone : Verdict::Held;
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return Verdict::Changed;
  if (::unlink(path.constData()) != 0 && errno != ENOENT) return Verdict::Held;
  return Verdict::Gone;
}

}  // namespace

bool remove_abandoned_lock(const QString& path, milliseconds wait) {
  const QByteArray name = QFile::encodeName(path);
  const Clock::time_point until = Clock::now() + std::max(wait, milliseconds(0));
  for (;;) {
    switch (judge_and_remove(name)) {
      case Verdict::Gone:
        return true;
      case Verdict::Held:
        return false;
      case Verdict::Fresh:
      case Verdict::Changed:
        break;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kLookAgain);
  }
}

bool take_lock(QLockFile& lock, milliseconds wait) {
  const Clock::time_point until = Clock::now() + std::max(wait, milliseconds(0));
  for (;;) {
    if (lock.tryLock(0)) return true;
    if (lock.error() != QLockFile::LockFailedError) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (remove_abandoned_lock(lock.fileName(), std::min(left, kFreshLock))) continue;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kLookAgain);
  }
}

}  // namespace tessivo
