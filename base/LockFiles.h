// Lock files whose owner is gone. QLockFile (and QSerialPort, which locks a port with one)
// takes over a lock file at once when the process number in it is no longer running, but a
// file without a process number in it — empty, as a process killed between creating the file
// and writing to it leaves it — only after its stale time of 30 s: until then nobody saves the
// configuration or opens the port. Here a lock file is abandoned when nobody holds it (a
// running QLockFile owner keeps an flock on its file) and either its process is gone or it
// names none and is older than kFreshLock, the time an owner takes at most to write its number
// into the file it made.
#pragma once

#include <QLockFile>
#include <QString>
#include <chrono>

namespace tessivo {

inline constexpr std::chrono::milliseconds kFreshLock{500};

// Removes the lock file [path] when its owner abandoned it. A file without a process number
// that is still fresh is looked at again until it is kFreshLock old, at most [wait] long. True
// when no file is there any more (removed here, or by its owner); false while somebody holds
// it, or when it cannot be judged (not a regular file, not readable).
bool remove_abandoned_lock(const QString& path, std::chrono::milliseconds wait = kFreshLock);

// QLockFile::tryLock([wait]) that also takes over an abandoned lock file at once (or, for one
// that is still fresh, as soon as it is kFreshLock old, when [wait] allows).
bool take_lock(QLockFile& lock, std::chrono::milliseconds wait);

}  // namespace tessivo
