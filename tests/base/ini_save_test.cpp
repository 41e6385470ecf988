// Saving the INI-file bag: the file is replaced in one step, nothing is left beside it, a
// failed save leaves the old file whole, and what saves cut short left behind is removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ControlError.h"
#include "base/ControlProperties.h"
#include "base/PropertyBag.h"
#include "support/FileFaults.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

class IniSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    folder = home.filePath("robot").toStdString();
    fs::create_directory(folder);
    path = folder / "robot.ini";
    run_creation_step(state);
  }

  void save(const fs::path& where) {
    IniPropertyBag bag(where.string());
    props.write_bag(bag);
  }

  QTemporaryDir home;
  fs::path folder;
  fs::path path;
  ControlState& state = control_state();
  ControlProperties props{state};
};

TEST_F(IniSaveTest, ASaveLeavesOnlyTheFileAndKeepsItsModeAndOtherSections) {
  write_all(path, "[Host]\nDeviceTemplate=/dev/ttyUSB{N}\n[RobotControl]\nCom_Port=5\n");
  ::chmod(path.c_str(), 0640);
  props.fields.Com_Port = 7;
  props.fields.Password = "Secret";
  save(path);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"robot.ini"});
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string text = read_all(path);
  EXPECT_NE(text.find("DeviceTemplate=/dev/ttyUSB{N}"), std::string::npos) << text;
  EXPECT_NE(text.find("Com_Port=7"), std::string::npos) << text;

  IniPropertyBag bag(path.string());
  ControlProperties loaded(state);
  loaded.read_bag(bag);
  EXPECT_EQ(loaded.fields.Com_Port, 7);
  EXPECT_EQ(loaded.fields.Password, "Secret");
}

TEST_F(IniSaveTest, ALinkedConfigurationStaysALink) {
  const fs::path target = folder / "real.ini";
  write_all(target, "[RobotControl]\nCom_Port=5\n");
  fs::create_symlink("real.ini", path);
  props.fields.Com_Port = 9;
  save(path);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_NE(read_all(target).find("Com_Port=9"), std::string::npos);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"real.ini", "robot.ini"}));
}

TEST_F(IniSaveTest, ABagDroppedUnsavedWritesNothing) {
  const std::string text = "[RobotControl]\nCom_Port=5\n";
  write_all(path, text);
  {
    IniPropertyBag bag(path.string());
    bag.write("Com_Port", 8, 2);
    EXPECT_EQ(bag.read("Com_Port", 2).toInt(), 8);  // the bag reads its own writes
  }
  EXPECT_EQ(read_all(path), text);
}

TEST_F(IniSaveTest, AFailedSaveLeavesTheOldFileWhole) {
  const std::string text = "[RobotControl]\nCom_Port=5\n";
  write_all(path, text);
  IniPropertyBag bag(path.string());
  bag.write("Com_Port", 8, 2);
  ::chmod(folder.c_str(), 0500);  // nothing new can be made beside it
  if (::access(folder.c_str(), W_OK) == 0) {
    ::chmod(folder.c_str(), 0700);
    GTEST_SKIP() << "the folder stays writable for this user";
  }
  try {
    bag.flush();
    ADD_FAILURE() << "the save must fail";
  } catch (const ControlError& error) {
    EXPECT_NE(std::string(error.what()).find("robot.ini"), std::string::npos) << error.what();
  }
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(read_all(path), text);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"robot.ini"});
}

TEST_F(IniSaveTest, AFileSwappedForAFifoIsNeitherWaitedOnNorReplaced) {
  write_all(path, "[RobotControl]\nCom_Port=5\n");
  IniPropertyBag bag(path.string());
  bag.write("Com_Port", 8, 2);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_THROW(bag.flush(), ControlError);
  EXPECT_TRUE(fs::is_fifo(path));
  EXPECT_EQ(names_in(folder), std::set<std::string>{"robot.ini"});
}

TEST_F(IniSaveTest, WhatSavesCutShortLeftIsRemovedAndNothingElse) {
  write_all(path, "[RobotControl]\nCom_Port=5\n");
  const std::set<std::string> leftovers = {
      std::string(".robot.ini") + kSaveWorkMarker + "4242-1",
      std::string(".robot.ini") + kSaveWorkMarker + "4242-1.AbCdEf",
      std::string(".robot.ini") + kSaveWorkMarker + "4242-1.lock",
      std::string(".robot.ini") + kSaveWorkMarker + "77-3",
  };
  const std::set<std::string> kept = {
      "robot.ini", "robot.ini.backup",   ".robot.ini.notes",
      "other.ini", "robot.ini.lock.txt", std::string(".other.ini") + kSaveWorkMarker + "1-1"};
  for (const std::string& name : leftovers) write_all(folder / name, "[RobotControl]\n");
  for (const std::string& name : kept) {
    if (name != "robot.ini") write_all(folder / name, "mine");
  }

  // While another process saves, its files are not touched.
  {
    QLockFile lock(QString::fromStdString(path.string() + ".lock"));
    ASSERT_TRUE(lock.tryLock(0));
    EXPECT_TRUE(remove_interrupted_saves(path.string()).empty());
    EXPECT_EQ(names_in(folder).size(), leftovers.size() + kept.size() + 1);  // and the lock
  }

  const std::vector<std::string> removed = remove_interrupted_saves(path.string());
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), leftovers);
  EXPECT_EQ(names_in(folder), kept);

  // A save clears them too.
  for (const std::string& name : leftovers) write_all(folder / name, "[RobotControl]\n");
  props.fields.Com_Port = 3;
  save(path);
  EXPECT_EQ(names_in(folder), kept);
}

// A save the file system refuses: how it comes to refuse, and the system's words for it.
struct SaveFault {
  const char* name;
  const char* reason;
  // Readies [folder] before robot.ini is written there: empty, or why the fault cannot be made.
  std::string (*prepare)(const fs::path& folder, testing::SmallFilesystem& disk);
  // Makes the fault once robot.ini is there; whether it did.
  bool (*make)(const fs::path& folder, testing::SmallFilesystem& disk);
  // The save is made without root's rights, and this file or folder must refuse it (empty: the
  // save keeps root's rights).
  const char* refusing;
};

class IniSaveFault : public IniSaveTest, public ::testing::WithParamInterface<SaveFault> {
 protected:
  void TearDown() override {
    ::chmod(folder.c_str(), 0700);
    disk.unmount();
  }
  testing::SmallFilesystem disk;
};

TEST_P(IniSaveFault, SaysWhatHappenedAndThatTheOldFileIsUnchanged) {
  const SaveFault& fault = GetParam();
  if (const std::string why = fault.prepare(folder, disk); !why.empty()) GTEST_SKIP() << why;
  const std::string text = "[RobotControl]\nCom_Port=5\n";
  write_all(path, text);
  ASSERT_TRUE(fault.make(folder, disk));
  const std::set<std::string> before = names_in(folder);
  {
    std::optional<testing::WithoutRootRights> unprivileged;
    if (*fault.refusing != '\0') {
      unprivileged.emplace();
      const std::string why =
          testing::WithoutRootRights::unless_refused((folder / fault.refusing).string());
      if (!why.empty()) GTEST_SKIP() << why;
    }
    props.fields.Com_Port = 8;
    try {
      save(path);
      ADD_FAILURE() << "the save fails";
    } catch (const ControlError& error) {
      EXPECT_EQ(std::string(error.what()), "property bag " + path.string() +
                                               ": cannot save the file (" + fault.reason +
                                               "); the old file is unchanged");
    }
  }
  EXPECT_EQ(read_all(path), text);
  EXPECT_EQ(names_in(folder), before) << "nothing is left beside it";
}

std::string small_disk(const fs::path& folder, testing::SmallFilesystem& disk) {
  return disk.mount(folder.string());
}
std::string nothing_to_ready(const fs::path&, testing::SmallFilesystem&) { return {}; }

// The disk rows leave room for none, one, two or three of the files of a save (its lock, the
// copy of the old file, the lock and the temporary file QSettings makes beside that copy),
// so that each of them is the one that does not fit.
const SaveFault kSaveFaults[] = {
    {"DiskFull", "No space left on device", small_disk,
     [](const fs::path&, testing::SmallFilesystem& disk) { return disk.fill(); }, ""},
    {"RoomForTheLockOnly", "No space left on device", small_disk,
     [](const fs::path&, testing::SmallFilesystem& disk) { return disk.fill(4096); }, ""},
    {"RoomForTheLockAndTheCopy", "No space left on device", small_disk,
     [](const fs::path&, testing::SmallFilesystem& disk) { return disk.fill(2 * 4096); }, ""},
    {"NoRoomForTheNewFile", "No space left on device", small_disk,
     [](const fs::path&, testing::SmallFilesystem& disk) { return disk.fill(3 * 4096); }, ""},
    {"ReadOnlyFolder", "Permission denied", nothing_to_ready,
     [](const fs::path& folder, testing::SmallFilesystem&) {
       // The file may be written, the folder beside it not; nobody may pass through home.
       return ::chmod(folder.parent_path().c_str(), 0755) == 0 &&
              ::chmod((folder / "robot.ini").c_str(), 0666) == 0 &&
              ::chmod(folder.c_str(), 0555) == 0;
     },
     "."},
    {"ReadOnlyFile", "Permission denied", nothing_to_ready,
     [](const fs::path& folder, testing::SmallFilesystem&) {
       return ::chmod(folder.parent_path().c_str(), 0755) == 0 &&
              ::chmod(folder.c_str(), 0777) == 0 &&
              ::chmod((folder / "robot.ini").c_str(), 0444) == 0;
     },
     "robot.ini"},
};

INSTANTIATE_TEST_SUITE_P(Faults, IniSaveFault, ::testing::ValuesIn(kSaveFaults),
                         [](const ::testing::TestParamInfo<SaveFault>& info) {
                           return std::string(info.param.name);
                         });


// A saver killed while it held the lock leaves the lock file behind: empty when it died between
// making the file and writing its process number, else with its ended process in it. The next
// save and the next start take it over instead of waiting for it.
TEST_F(IniSaveTest, ALockLeftByASaverThatDiedIsTakenOver) {
  const fs::path lock = folder / "robot.ini.lock";
  const fs::path leftover = folder / (std::string(".robot.ini") + kSaveWorkMarker + "4242-1");
  auto ended_process = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  };
  const struct {
    const char* name;
    std::string text;
  } rows[] = {{"empty", ""}, {"an ended process", std::to_string(ended_process()) + "\nx\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_all(path, "[RobotControl]\nCom_Port=5\n");
    write_all(lock, row.text);
    // Old enough that no saver can still be writing its number into it.
    const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), long_ago, 0), 0);
    write_all(leftover, "[RobotControl]\n");
    EXPECT_EQ(remove_interrupted_saves(path.string()),
              std::vector<std::string>{leftover.filename().string()});
    EXPECT_EQ(names_in(folder), std::set<std::string>{"robot.ini"});

    write_all(lock, row.text);
    props.fields.Com_Port = 3;
    save(path);  // throws when it cannot take the lock
    EXPECT_NE(read_all(path).find("Com_Port=3"), std::string::npos);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"robot.ini"});
  }
}

}  // namespace
}  // namespace tessivo
