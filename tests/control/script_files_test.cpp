// The core's script files: every call that reads one refuses a file larger than any script can
// be before reading it, and a save that fails on a full disk or a folder it may not write in
// says why in the system's words and leaves the old file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/ControlError.h"
#include "support/CoreOnEmulator.h"
#include "support/FileFaults.h"
#include "tessivo/ControlCore.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

// 2000 lines of at most 32767 characters, each with CR LF.
constexpr std::int64_t kLimit = 65538000;

std::string refusal(const char* member, std::int64_t size) {
  return std::string(member) + ": sized.ext: " + std::to_string(size) +
         " bytes, more than a script can be (65538000 bytes: 2000 lines of at most 32767 "
         "characters and their CR LF)";
}

std::set<std::string> names_in(const QString& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.toStdString()))
    names.insert(entry.path().filename().string());
  return names;
}

QByteArray read_all(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

class ScriptFiles : public ::testing::Test {
 protected:
  ControlCore& core() { return on_->core(); }
  QString path_of(const QString& name) const { return on_->folder() + "/" + name; }
  void write(const QString& name, const QByteArray& bytes) {
    QFile file(path_of(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  std::unique_ptr<testing::CoreOnEmulator> on_ = std::make_unique<testing::CoreOnEmulator>();
};

// One call of the core that reads a script file; true when it read the file and did its work.
struct Reader {
  const char* member;
  std::function<bool(ControlCore&)> read;
};

const Reader kReaders[] = {
    {"scriptText", [](ControlCore& core) { return core.scriptText("sized.ext").size() == kLimit; }},
    {"compileScript", [](ControlCore& core) { return core.compileScript("sized.ext").compiled; }},
    {"runScriptFile",
     [](ControlCore& core) {
       return core.runScriptFile("sized.ext") == ControlCore::ScriptOutcome::Finished;
     }},
    {"runScriptSlot",
     [](ControlCore& core) {
       core.setProperty("Scriptname1", "sized.ext");
       return core.runScriptSlot(0) == ControlCore::ScriptOutcome::Finished;
     }},
};

TEST_F(ScriptFiles, EveryReaderRefusesAFileOneByteOverTheLimitAndReadsOneAtIt) {
  // A move and the end, then zeros (one line that is not a statement) up to the size.
  const std::string path = path_of("sized.ext").toStdString();
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.member);
    ASSERT_TRUE(testing::make_sparse_file(path, kLimit, "M1 1500;\r\nE\r\n"));
    on_->sim().clear_frame_log();
    try {
      EXPECT_TRUE(reader.read(core()));
    } catch (const ControlError& e) {
      ADD_FAILURE() << "a file at the limit is read: " << e.what();
    }
    // What a run sent reaches the emulator's log after the call returns: it is in before the
    // log is cleared for the next file, so that it is not taken for that one's.
    if (std::string(reader.member).rfind("run", 0) == 0) {
      EXPECT_TRUE(on_->sim().wait_for_frames(1, std::chrono::seconds(10)));
    }

    for (const std::int64_t size : {kLimit + 1, std::int64_t{256} << 20}) {
      SCOPED_TRACE(size);
      ASSERT_TRUE(testing::make_sparse_file(path, size, "M1 1500;\r\nE\r\n"));
      on_->sim().clear_frame_log();
      try {
        reader.read(core());
        ADD_FAILURE() << "the file is refused";
      } catch (const ControlError& e) {
        EXPECT_EQ(std::string(e.what()), refusal(reader.member, size));
      }
      EXPECT_TRUE(on_->sim().frame_log().empty()) << "nothing ran";
      EXPECT_FALSE(core().scriptRunning());
    }
  }
}

TEST_F(ScriptFiles, ARunOfATooLargeFileLeavesNoEarlierProgramToRun) {
  write("good.ext", "M1 1500;\r\nE\r\n");
  ASSERT_TRUE(core().compileScript("good.ext").compiled);
  ASSERT_TRUE(testing::make_sparse_file(path_of("sized.ext").toStdString(), kLimit + 1));
  EXPECT_THROW(core().runScriptFile("sized.ext"), ControlError);
  EXPECT_FALSE(control_state().engine.compile_ok);
}

// A save that cannot be made: how the folder comes to refuse it, and the system's words for it.
struct SaveFault {
  const char* name;
  const char* reason;
  // Readies the working folder [folder] before keep.ext is written there: empty, or why the
  // fault cannot be made here.
  std::string (*prepare)(const QString& folder, testing::SmallFilesystem& disk);
  // Makes the fault once keep.ext is there; whether it did.
  bool (*make)(const QString& folder, testing::SmallFilesystem& disk);
  bool unprivileged;  // the save is made without root's rights
};

class ScriptSaveFault : public ScriptFiles, public ::testing::WithParamInterface<SaveFault> {
 protected:
  void TearDown() override {
    ::chmod(on_->folder().toLocal8Bit().constData(), 0700);
    disk_.unmount();
  }
  testing::SmallFilesystem disk_;
};

constexpr char kKept[] = "M1 1500;\r\nE\r\n";

TEST_P(ScriptSaveFault, SaysWhatHappenedAndKeepsTheOldFile) {
  const SaveFault& fault = GetParam();
  const QString folder = on_->folder();
  if (const std::string why = fault.prepare(folder, disk_); !why.empty()) GTEST_SKIP() << why;
  write("keep.ext", kKept);
  ASSERT_TRUE(fault.make(folder, disk_));
  const std::set<std::string> before = names_in(folder);
  {
    std::optional<testing::WithoutRootRights> unprivileged;
    if (fault.unprivileged) {
      unprivileged.emplace();
      if (const std::string why = testing::WithoutRootRights::unless_refused(folder.toStdString());
          !why.empty())
        GTEST_SKIP() << why;
    }
    const struct {
      const char* name;
      std::string said;  // after "saveScript: <name>: <reason>"
    } saves[] = {{"keep.ext", "; the old file is unchanged"}, {"new.ext", ""}};
    for (const auto& save : saves) {
      SCOPED_TRACE(save.name);
      try {
        core().saveScript(save.name, QString(4096, QLatin1Char('M')));
        ADD_FAILURE() << "the save fails";
      } catch (const ControlError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("saveScript: ") + save.name + ": " + fault.reason + save.said);
      }
    }
  }
  EXPECT_EQ(read_all(folder + "/keep.ext"), kKept);
  EXPECT_EQ(names_in(folder), before) << "nothing is left beside it";
}

const SaveFault kSaveFaults[] = {
    {"DiskFull", "No space left on device",
     [](const QString& folder, testing::SmallFilesystem& disk) {
       return disk.mount(folder.toStdString());
     },
     [](const QString&, testing::SmallFilesystem& disk) { return disk.fill(); }, false},
    {"ReadOnlyFolder", "Permission denied",
     [](const QString&, testing::SmallFilesystem&) { return std::string(); },
     [](const QString& folder, testing::SmallFilesystem&) {
       // nobody may pass through the temporary folder, and not write in the working one
       return ::chmod(QFileInfo(folder).path().toLocal8Bit().constData(), 0755) == 0 &&
              ::chmod(folder.toLocal8Bit().constData(), 0555) == 0;
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Faults, ScriptSaveFault, ::testing::ValuesIn(kSaveFaults),
                         [](const ::testing::TestParamInfo<SaveFault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tessivo
