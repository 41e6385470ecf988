// Loading script files from the working folder into source_lines.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "script/ScriptCompiler.h"
#include "script/ScriptLoader.h"
#include "support/FileFaults.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

// Writes real files into a temporary folder made for each test and loads them through
// compiler_open(), load_script_file() and load_and_compile(), checking the lines kept, the error
// text and what is left of an earlier load. The parameterised fixtures derived from it run the
// same steps over tables of refused names and file sizes. Tests about refusal call preload()
// first, because a count of 0 proves nothing on an engine that was empty anyway.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessivo-script-XXXXXX").string();
    // mkdtemp writes the folder's final name over the X's in the string itself, so folder_ can be
    // set only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    engine_ = std::make_unique<ScriptEngineState>();
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out << bytes;
  }

  // Leaves a previous load in the engine, so that a refusal must clear it.
  void preload() {
    write("previous.ext", "M1 1;\nE\n");
    ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "previous.ext"));
    ASSERT_EQ(engine_->source_line_count, 2);
  }

  // Lines count from 1, and index 0 holds no line of the script.
  std::string line(int i) const { return engine_->source_lines[static_cast<std::size_t>(i)]; }

  fs::path folder_;
  std::unique_ptr<ScriptEngineState> engine_;
};

TEST_F(LoaderTest, SplitsAtCrCrLfAndLfKeepingBytes) {
  // The length of 18 is given because the text holds a NUL, at which a plain C string would end.
  write("s.ext", std::string("a\r\nb\rc\nd\n\r\n\xe9\t x\0y\r", 18));
  ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "s.ext"));
  ASSERT_EQ(engine_->source_line_count, 6);
  EXPECT_EQ(line(1), "a");
  EXPECT_EQ(line(2), "b");
  EXPECT_EQ(line(3), "c");
  EXPECT_EQ(line(4), "d");
  EXPECT_EQ(line(5), "");
  EXPECT_EQ(line(6), std::string("\xe9\t x\0y", 6));
}

TEST_F(LoaderTest, LastLineWithoutLineEndCounts) {
  write("s.ext", "M1 1;\nE");
  ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "s.ext"));
  EXPECT_EQ(engine_->source_line_count, 2);
  EXPECT_EQ(line(2), "E");
}

TEST_F(LoaderTest, EmptyFileLoadsNoLines) {
  preload();
  write("empty.ext", "");
  // An empty file is a successful load, unlike a refusal, yet it must clear the two preloaded
  // lines just the same.
  EXPECT_TRUE(compiler_open(*engine_, folder_.string(), "empty.ext"));
  EXPECT_EQ(engine_->source_line_count, 0);
}

TEST_F(LoaderTest, ReadsAtMost2000Lines) {
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += "D" + std::to_string(i) + ";\r\n";
  write("big.ext", text);
  ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "big.ext"));
  // The 500 lines beyond the limit are left out and the load still succeeds.
  EXPECT_EQ(engine_->source_line_count, 2000);
  EXPECT_EQ(line(1), "D1;");
  EXPECT_EQ(line(2000), "D2000;");
}

TEST_F(LoaderTest, ShorterFileAfterALongerOneLeavesNoLinesOfIt) {
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += "D" + std::to_string(i) + ";\n";
  write("long.ext", text);
  write("short.ext", "M1 1;\nE\n");
  ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "long.ext"));
  ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "short.ext"));
  auto fresh = std::make_unique<ScriptEngineState>();
  ASSERT_TRUE(compiler_open(*fresh, folder_.string(), "short.ext"));
  EXPECT_EQ(engine_->source_line_count, fresh->source_line_count);
  const ScriptEngineState& used = *engine_;
  // The loop runs far beyond the two loaded lines, reading both engines through const access. The
  // size of 3 checked afterwards shows that these reads added no entries.
  for (std::size_t i = 0; i <= kMaxSourceLines; ++i) {
    ASSERT_EQ(used.source_lines[i], std::as_const(*fresh).source_lines[i]) << "line " << i;
  }
  EXPECT_EQ(used.source_lines.size(), 3u);  // index 0 and the two lines
}

TEST_F(LoaderTest, CrLfSplitAcrossReadChunksIsOneLineEnd) {
  // 64 KiB reads: put the CR as the last byte of the first chunk.
  std::string text(65535, 'x');
  // The x's fill bytes 0 to 65534, the CR is byte 65535 and the LF opens the next chunk. A
  // splitter that forgot the CR between reads would take the LF for an empty line and count 3
  // lines instead of 2.
  text += "\r\nE\n";
  write("chunk.ext", text);
  ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "chunk.ext"));
  ASSERT_EQ(engine_->source_line_count, 2);
  EXPECT_EQ(line(1).size(), 65535u);
  EXPECT_EQ(line(2), "E");
}

TEST_F(LoaderTest, FolderWithTrailingSlashGivesOneSlash) {
  write("s.ext", "E\n");
  EXPECT_TRUE(compiler_open(*engine_, folder_.string() + "/", "s.ext"));
  EXPECT_EQ(engine_->source_line_count, 1);
}

TEST_F(LoaderTest, NamesInSubfoldersLoad) {
  fs::create_directory(folder_ / "sub");
  write("sub/s.ext", "E\n");
  EXPECT_TRUE(compiler_open(*engine_, folder_.string(), "sub/s.ext"));
  // A "." component is accepted, whereas a ".." component is refused wherever it stands in the
  // name.
  EXPECT_TRUE(compiler_open(*engine_, folder_.string(), "./sub/s.ext"));
  EXPECT_EQ(engine_->source_line_count, 1);
}

// file_name is a std::string and not a char pointer so that a row can carry a NUL inside the name.
struct RefusalRow {
  const char* name;
  std::string file_name;
};

class LoaderRefusal : public LoaderTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(LoaderRefusal, LoadsNothingAndReturnsFalse) {
  preload();
  fs::create_directory(folder_ / "dir");
  fs::create_directory(folder_ / "inner");
  // This file exists so that "inner/../inner/x.ext" leads to a readable script: its refusal must
  // come from the form of the name, not from a missing file.
  write("inner/x.ext", "E\n");
  write("..x.ext", "E\n");
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a loader that
  // simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((folder_ / "fifo.ext").c_str(), 0600), 0);
  EXPECT_FALSE(compiler_open(*engine_, folder_.string(), GetParam().file_name));
  EXPECT_EQ(engine_->source_line_count, 0);
}

// In the last row the name is 14 bytes: "previous.ext", a NUL and an "x". Cut at the NUL it would
// name the file preload() wrote, and the load would wrongly succeed.
const RefusalRow kRefusals[] = {
    {"empty_name", ""},
    {"blank_name", "   "},
    {"missing_file", "nothing.dat"},
    {"directory", "dir"},
    {"fifo", "fifo.ext"},
    {"absolute_path", "/etc/hostname"},
    {"parent_component", "../x.ext"},
    {"inner_parent_component", "inner/../inner/x.ext"},
    {"trailing_parent_component", "inner/.."},
    {"nul_byte", std::string("previous.ext\0x", 14)},
};

INSTANTIATE_TEST_SUITE_P(Names, LoaderRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                           return std::string(info.param.name);
                         });

// Two dots that only begin a longer name are not a parent component, so the check has to compare
// whole components.
TEST_F(LoaderTest, DotsInsideANameAreFine) {
  write("..x.ext", "E\n");
  EXPECT_TRUE(compiler_open(*engine_, folder_.string(), "..x.ext"));
}

TEST_F(LoaderTest, EmptyWorkingFolderIsRefused) {
  EXPECT_FALSE(compiler_open(*engine_, "", "s.ext"));
}

TEST_F(LoaderTest, UnreadableFileIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  preload();
  write("locked.ext", "E\n");
  // Deleting a file needs rights on its folder and not on the file, so TearDown can still remove
  // this one.
  fs::permissions(folder_ / "locked.ext", fs::perms::none);
  EXPECT_FALSE(compiler_open(*engine_, folder_.string(), "locked.ext"));
  EXPECT_EQ(engine_->source_line_count, 0);
}

TEST_F(LoaderTest, LoadAndCompileCompilesNothingOnARefusedLoad) {
  write("good.ext", "M1 1;\nE\n");
  EXPECT_TRUE(load_and_compile(*engine_, folder_.string(), "good.ext", 12));
  EXPECT_EQ(engine_->compiled_count, 2);
  EXPECT_FALSE(load_and_compile(*engine_, folder_.string(), "missing.ext", 12));
  // The refused load must also drop the results of the good compile before it, both the 2 records
  // and the listing.
  EXPECT_EQ(engine_->compiled_count, 0);
  EXPECT_TRUE(engine_->listing.empty());
}

TEST_F(LoaderTest, LoadScriptFileReportsWhy) {
  std::string error;
  EXPECT_FALSE(load_script_file(*engine_, (folder_ / "missing.ext").string(), &error));
  EXPECT_FALSE(error.empty());
  // The path names the folder itself, which exists, so the reason differs from that of a missing
  // file.
  EXPECT_FALSE(load_script_file(*engine_, folder_.string(), &error));
  EXPECT_EQ(error, "not a regular file");
}

// The figure every reader refuses beyond: the language's 2000 lines of at most 32767 characters,
// each with its CR LF.
TEST(ScriptFileLimit, IsTheLargestScriptTheLanguageReads) {
  EXPECT_EQ(kMaxScriptFileBytes, 2000 * (32767 + 2));
  EXPECT_EQ(kMaxScriptFileBytes, 65538000);
  EXPECT_EQ(script_too_large_text(268435456),
            "268435456 bytes, more than a script can be (65538000 bytes: 2000 lines of at most "
            "32767 characters and their CR LF)");
}

TEST_F(LoaderTest, TheLargestScriptTheLanguageCompilesLoadsAndCompiles) {
  // Every line as long as a line may be: 1999 delays and the end, padded with spaces.
  std::string text;
  text.reserve(static_cast<std::size_t>(kMaxScriptFileBytes));
  for (int i = 1; i <= kMaxSourceLines; ++i) {
    std::string line = i < kMaxSourceLines ? "D 1;" : "E";
    // Padding brings each line to the maximum length, and CR LF adds 2 bytes, so 2000 lines of
    // 32769 bytes come to exactly 65538000. The assertion on text.size() below guards that sum.
    line.resize(static_cast<std::size_t>(kMaxLineLength), ' ');
    text += line + "\r\n";
  }
  ASSERT_EQ(static_cast<std::int64_t>(text.size()), kMaxScriptFileBytes);
  write("largest.ext", text);
  text.clear();
  std::string error;
  ASSERT_TRUE(load_script_file(*engine_, (folder_ / "largest.ext").string(), &error)) << error;
  EXPECT_EQ(engine_->source_line_count, kMaxSourceLines);
  compiler_parse(*engine_, 12);
  EXPECT_TRUE(engine_->compile_ok);
  // Each padded line must give one record, so neither the trailing spaces nor the length may cost
  // a statement.
  EXPECT_EQ(engine_->compiled_count, kMaxSourceLines);
}

// size is the length of the whole file in bytes, and loads tells whether a file of that length is
// accepted.
struct SizeRow {
  const char* name;
  std::int64_t size;
  bool loads;
};

class LoaderSize : public LoaderTest, public ::testing::WithParamInterface<SizeRow> {};

// A sparse file: "M1 1;", "E", then zeros up to the size.
TEST_P(LoaderSize, AFileLargerThanAScriptCanBeIsRefusedUnread) {
  const SizeRow& row = GetParam();
  preload();
  const std::string path = (folder_ / "sized.ext").string();
  ASSERT_TRUE(testing::make_sparse_file(path, row.size, "M1 1;\r\nE\r\n"));
  const std::string refusal = script_too_large_text(row.size);

  std::string error;
  // The flag starts at the opposite of the expected value, so the check below passes only if the
  // call sets it, on success as well as on refusal.
  bool too_large = !row.loads;
  EXPECT_EQ(load_script_file(*engine_, path, &error, &too_large), row.loads);
  EXPECT_EQ(too_large, !row.loads);
  EXPECT_EQ(error, row.loads ? "" : refusal);
  // An accepted file gives three lines: the two statements and the run of zeros, which has no line
  // end. A refused one leaves 0, not the 2 lines of preload().
  EXPECT_EQ(engine_->source_line_count, row.loads ? 3 : 0);

  // Loading again through compiler_open() checks that the flag and the text reach the caller
  // unchanged through the outer function.
  preload();
  error.clear();
  EXPECT_EQ(compiler_open(*engine_, folder_.string(), "sized.ext", &error, &too_large), row.loads);
  EXPECT_EQ(too_large, !row.loads);
  EXPECT_EQ(error, row.loads ? "" : refusal);
  EXPECT_EQ(engine_->source_line_count, row.loads ? 3 : 0);

  // Compiled, the zeros are one line that is not a statement.
  EXPECT_EQ(load_and_compile(*engine_, folder_.string(), "sized.ext", 12), row.loads);
  if (row.loads) {
    EXPECT_EQ(line(1), "M1 1;");
  }
}

// The first two rows stand on either side of the limit: 65538000 bytes load and 65538001 do not.
const SizeRow kSizes[] = {
    {"at_the_limit", kMaxScriptFileBytes, true},
    {"one_byte_over", kMaxScriptFileBytes + 1, false},
    {"a_quarter_gigabyte", std::int64_t{256} << 20, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, LoaderSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(LoaderTest, RefusalsSayWhyThroughCompilerOpen) {
  std::string error;
  EXPECT_FALSE(compiler_open(*engine_, folder_.string(), "../x.ext", &error));
  EXPECT_EQ(error, "not a script name in the working folder");
  EXPECT_FALSE(compiler_open(*engine_, "", "s.ext", &error));
  EXPECT_EQ(error, "no working folder");
  // Starting from true shows that a refusal for another reason sets the flag to false.
  bool too_large = true;
  EXPECT_FALSE(compiler_open(*engine_, folder_.string(), "missing.ext", &error, &too_large));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(too_large);
}

}  // namespace
}  // namespace tessivo
