// Loading script files from the working folder into source_lines.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "script/ScriptLoader.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessivo-script-XXXXXX").string();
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

  std::string line(int i) const { return engine_->source_lines[static_cast<std::size_t>(i)]; }

  fs::path folder_;
  std::unique_ptr<ScriptEngineState> engine_;
};

TEST_F(LoaderTest, SplitsAtCrCrLfAndLfKeepingBytes) {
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
  EXPECT_TRUE(compiler_open(*engine_, folder_.string(), "empty.ext"));
  EXPECT_EQ(engine_->source_line_count, 0);
}

TEST_F(LoaderTest, ReadsAtMost2000Lines) {
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += "D" + std::to_string(i) + ";\r\n";
  write("big.ext", text);
  ASSERT_TRUE(compiler_open(*engine_, folder_.string(), "big.ext"));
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
  for (std::size_t i = 0; i <= kMaxSourceLines; ++i) {
    ASSERT_EQ(used.source_lines[i], std::as_const(*fresh).source_lines[i]) << "line " << i;
  }
  EXPECT_EQ(used.source_lines.size(), 3u);  // index 0 and the two lines
}

TEST_F(LoaderTest, CrLfSplitAcrossReadChunksIsOneLineEnd) {
  // 64 KiB reads: put the CR as the last byte of the first chunk.
  std::string text(65535, 'x');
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
  EXPECT_TRUE(compiler_open(*engine_, folder_.string(), "./sub/s.ext"));
  EXPECT_EQ(engine_->source_line_count, 1);
}

struct RefusalRow {
  const char* name;
  std::string file_name;
};

class LoaderRefusal : public LoaderTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(LoaderRefusal, LoadsNothingAndReturnsFalse) {
  preload();
  fs::create_directory(folder_ / "dir");
  fs::create_directory(folder_ / "inner");
  write("inner/x.ext", "E\n");
  write("..x.ext", "E\n");
  ASSERT_EQ(::mkfifo((folder_ / "fifo.ext").c_str(), 0600), 0);
  EXPECT_FALSE(compiler_open(*engine_, folder_.string(), GetParam().file_name));
  EXPECT_EQ(engine_->source_line_count, 0);
}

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
  fs::permissions(folder_ / "locked.ext", fs::perms::none);
  EXPECT_FALSE(compiler_open(*engine_, folder_.string(), "locked.ext"));
  EXPECT_EQ(engine_->source_line_count, 0);
}

TEST_F(LoaderTest, LoadAndCompileCompilesNothingOnARefusedLoad) {
  write("good.ext", "M1 1;\nE\n");
  EXPECT_TRUE(load_and_compile(*engine_, folder_.string(), "good.ext", 12));
  EXPECT_EQ(engine_->compiled_count, 2);
  EXPECT_FALSE(load_and_compile(*engine_, folder_.string(), "missing.ext", 12));
  EXPECT_EQ(engine_->compiled_count, 0);
  EXPECT_TRUE(engine_->listing.empty());
}

TEST_F(LoaderTest, LoadScriptFileReportsWhy) {
  std::string error;
  EXPECT_FALSE(load_script_file(*engine_, (folder_ / "missing.ext").string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(load_script_file(*engine_, folder_.string(), &error));
  EXPECT_EQ(error, "not a regular file");
}

}  // namespace
}  // namespace tessivo
