// Lock files whose owner is gone are taken over; those somebody holds, or may be writing, are
// not. Real files in a temporary folder, real processes for the owners that are gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLockFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "base/FileDescriptor.h"
#include "base/LockFiles.h"

namespace tessivo {
namespace {

using std::chrono::milliseconds;

// The number of a process that has ended (and been reaped).
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A lock record as QLockFile writes it: process, program, host, machine, boot.
std::string record(pid_t pid, const std::string& host = QSysInfo::machineHostName().toStdString()) {
  return std::to_string(pid) + "\ntessivo-host\n" + host + "\nmachine\nboot\n";
}

void write_lock(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets the times of [path] [ago] into the past, as those of a file made then.
void make_old(const std::string& path, milliseconds ago = milliseconds(1000)) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec -
                       static_cast<long long>(ago.count()) * 1000000;
  const struct timespec then = {static_cast<time_t>(ns / 1000000000),
                                static_cast<long>(ns % 1000000000)};
  const struct timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class LockFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  QString lock_path() const { return dir.filePath("robot.ini.lock"); }
  std::string path() const { return lock_path().toStdString(); }
  bool exists() const { return QFile::exists(lock_path()); }

  QTemporaryDir dir;
};

// Each file as a program that died, or one that runs, leaves it.
TEST_F(LockFilesTest, AnAbandonedLockIsRemovedAndAHeldOneKept) {
  const struct Row {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool abandoned;
  } rows[] = {
      {"empty, made a second ago",
       [](const std::string& p) {
         write_lock(p, "");
         make_old(p);
       },
       true},
      {"garbage",
       [](const std::string& p) {
         write_lock(p, "\x01\x02 not a lock\n");
         make_old(p);
       },
       true},
      {"a process that ended, just now",
       [](const std::string& p) { write_lock(p, record(ended_process())); }, true},
      {"a process number alone, ended",
       [](const std::string& p) { write_lock(p, "    " + std::to_string(ended_process()) + "\n"); },
       true},
      {"this process", [](const std::string& p) { write_lock(p, record(::getpid())); }, false},
      {"a process number alone, running",
       [](const std::string& p) { write_lock(p, std::to_string(::getpid()) + "\n"); }, false},
      {"another machine's ended process",
       [](const std::string& p) { write_lock(p, record(ended_process(), "elsewhere.example")); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(lock_path());
    row.make(path());
    EXPECT_EQ(remove_abandoned_lock(lock_path(), milliseconds(0)), row.abandoned);
    EXPECT_EQ(exists(), !row.abandoned);
  }
}

TEST_F(LockFilesTest, AnEmptyLockIsTakenOnlyOnceItIsNoLongerFresh) {
  write_lock(path(), "");
  EXPECT_FALSE(remove_abandoned_lock(lock_path(), milliseconds(0)));
  EXPECT_TRUE(exists()) << "its owner may be about to write its number";
  // Looked at again until it is old enough to tell.
  EXPECT_TRUE(remove_abandoned_lock(lock_path()));
  EXPECT_FALSE(exists());
}

// A running owner holds an flock on its file: whatever the file says, it stays.
TEST_F(LockFilesTest, ALockSomebodyHoldsStaysWhateverItHolds) {
  QLockFile owner(lock_path());
  ASSERT_TRUE(owner.tryLock(0));
  for (const std::string& text : {std::string(), record(ended_process())}) {
    write_lock(path(), text);
    make_old(path());
    EXPECT_FALSE(remove_abandoned_lock(lock_path(), milliseconds(0)));
    EXPECT_TRUE(exists());
  }
  owner.unlock();

  write_lock(path(), "");
  make_old(path());
  const FileDescriptor holder(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(remove_abandoned_lock(lock_path(), milliseconds(0)));
  EXPECT_TRUE(exists());
}

TEST_F(LockFilesTest, WhatIsNoLockFileIsNeitherJudgedNorRemoved) {
  EXPECT_TRUE(remove_abandoned_lock(lock_path(), milliseconds(0))) << "nothing there";
  ASSERT_TRUE(QDir(dir.path()).mkdir("robot.ini.lock"));
  EXPECT_FALSE(remove_abandoned_lock(lock_path(), milliseconds(0)));
  EXPECT_TRUE(QFileInfo(lock_path()).isDir());
  ASSERT_TRUE(QDir(dir.path()).rmdir("robot.ini.lock"));

  const std::string target = dir.filePath("target").toStdString();
  std::ofstream(target) << "";
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  EXPECT_FALSE(remove_abandoned_lock(lock_path(), milliseconds(0)));
  EXPECT_TRUE(QFileInfo(lock_path()).isSymLink());
}

TEST_F(LockFilesTest, TakeLockTakesOverAnAbandonedLockAndNotAHeldOne) {
  write_lock(path(), "");
  make_old(path());
  {
    QLockFile lock(lock_path());
    EXPECT_FALSE(lock.tryLock(0)) << "Qt alone waits for its stale time";
    ASSERT_TRUE(take_lock(lock, milliseconds(0)));
    qint64 pid = 0;
    QString host, program;
    ASSERT_TRUE(lock.getLockInfo(&pid, &host, &program));
    EXPECT_EQ(pid, ::getpid());

    QLockFile other(lock_path());
    EXPECT_FALSE(take_lock(other, milliseconds(50)));
  }
  EXPECT_FALSE(exists());

  write_lock(path(), record(ended_process()));
  QLockFile lock(lock_path());
  EXPECT_TRUE(take_lock(lock, milliseconds(0)));
}

}  // namespace
}  // namespace tessivo
