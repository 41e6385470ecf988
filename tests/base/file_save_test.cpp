// Saving a file in one step: the new contents replace the old file whole, with its mode, through
// its link, leaving nothing beside it; a save that cannot be made leaves the old file as it was
// and says why in the system's words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/FileSave.h"
#include "support/FileFaults.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also shows
// that the file is there.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Names starting with a dot are listed too, so a hidden working file left by a save would show up.
// The set makes the listing order irrelevant.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

class FileSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  fs::path file(const char* name) const { return fs::path(dir.path().toStdString()) / name; }
  fs::path folder() const { return dir.path().toStdString(); }

  QTemporaryDir dir;
};

TEST_F(FileSaveTest, ReplacesTheFileWholeKeepingItsModeAndLeavesNothingBeside) {
  // Longer than the new text, so a save that wrote over it without truncating would leave its tail
  // after "new".
  std::ofstream(file("a.ext"), std::ios::binary) << "old text that is longer";
  ASSERT_EQ(::chmod(file("a.ext").c_str(), 0640), 0);
  EXPECT_EQ(save_file_in_one_step(file("a.ext").string(), "new"), "");
  EXPECT_EQ(read_all(file("a.ext")), "new");
  EXPECT_EQ(fs::status(file("a.ext")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The length is given because the string would otherwise end at the NUL, after one byte.
  EXPECT_EQ(save_file_in_one_step(file("fresh.ext").string(), std::string("a\0b", 3)), "");
  EXPECT_EQ(read_all(file("fresh.ext")), std::string("a\0b", 3));
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"a.ext", "fresh.ext"}));
}

// The old file's mode stays whole, bits the umask would take away included; a new file gets
// 0666 less the umask, as any file the user makes.
TEST_F(FileSaveTest, TheOldModeStaysWholeAndANewFileFollowsTheUmask) {
  // The umask belongs to the whole process, so it is kept here and put back at the end. Under 022
  // a file created with 0664 comes out as 0644, so a mode only passed at creation would fail the
  // check below.
  const mode_t umask_before = ::umask(022);
  for (const mode_t mode : {mode_t{0600}, mode_t{0664}, mode_t{0666}, mode_t{0660}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    std::ofstream(file("kept.ext"), std::ios::binary) << "old";
    ASSERT_EQ(::chmod(file("kept.ext").c_str(), mode), 0);
    EXPECT_EQ(save_file_in_one_step(file("kept.ext").string(), "new"), "");
    struct stat st {};
    ASSERT_EQ(::stat(file("kept.ext").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    // Each mask needs a file that does not exist yet: otherwise the pass with 077 would find the
    // 0644 file of the pass before and keep its mode. Removing nothing on the first pass is no
    // error.
    fs::remove(file("new.ext"));
    EXPECT_EQ(save_file_in_one_step(file("new.ext").string(), "x"), "");
    struct stat st {};
    ASSERT_EQ(::stat(file("new.ext").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
  ::umask(umask_before);
}

TEST_F(FileSaveTest, ALinkedFileIsWrittenThroughItsLinkWhichStays) {
  std::ofstream(file("real.ext"), std::ios::binary) << "old";
  fs::create_symlink("real.ext", file("link.ext"));
  EXPECT_EQ(save_file_in_one_step(file("link.ext").string(), "new"), "");
  // Looks at the link itself. A save that renamed its new file onto link.ext would leave a regular
  // file here and "old" in real.ext.
  EXPECT_TRUE(fs::is_symlink(file("link.ext")));
  EXPECT_EQ(read_all(file("real.ext")), "new");
}

TEST_F(FileSaveTest, RefusalsSayWhyAndWhetherAnOldFileIsKept) {
  fs::create_directory(file("folder.ext"));
  EXPECT_EQ(save_file_in_one_step(file("folder.ext").string(), "x"),
            "not a regular file; the old file is unchanged");
  EXPECT_TRUE(fs::is_directory(file("folder.ext")));
  // With the parent folder missing there is no old file, so the message ends after the system's
  // words.
  EXPECT_EQ(save_file_in_one_step((folder() / "gone" / "a.ext").string(), "x"),
            "No such file or directory");
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"folder.ext"});
}

TEST_F(FileSaveTest, AFullDiskIsSaidAndTheOldFileKept) {
  testing::SmallFilesystem disk;
  if (const std::string why = disk.mount(file("small").string()); !why.empty()) GTEST_SKIP() << why;
  // Written after the mount, so that the old file lies on the small disk, and before the disk is
  // filled.
  const fs::path kept = file("small") / "a.ext";
  std::ofstream(kept, std::ios::binary) << "old";
  ASSERT_TRUE(disk.fill());
  EXPECT_EQ(save_file_in_one_step(kept.string(), std::string(10000, 'n')),
            "No space left on device; the old file is unchanged");
  EXPECT_EQ(read_all(kept), "old");
  EXPECT_EQ(why_nothing_fits_beside(kept, {1}), "No space left on device");
  EXPECT_EQ(names_in(file("small")), (std::set<std::string>{"a.ext", "filler"}));
  // With room again the same path saves, so the refused save left nothing that blocks a later one.
  disk.empty();
  EXPECT_EQ(why_nothing_fits_beside(kept, {1}), "");
  EXPECT_EQ(save_file_in_one_step(kept.string(), "new"), "");
  EXPECT_EQ(read_all(kept), "new");
}

}  // namespace
}  // namespace tessivo
