// Splitting the editor's text into script statements on SAVE, through the window and
// through compiler_save for the long texts.
#include <vector>

#include "WindowDriver.h"
#include "compiler_window/CompilerSave.h"
#include "compiler_window/CompilerTexts.h"

namespace tessivo::testing {
namespace {

struct SplitRow {
  const char* name;
  QString editor;                  // as typed into the widget (LF line breaks)
  std::vector<std::string> lines;  // the statements written to the file
};

// The source lines after SAVE: the file read back, so a line break kept inside a statement
// starts a new line there.
std::vector<std::string> read_back(const std::vector<std::string>& statements) {
  std::vector<std::string> lines;
  for (const std::string& statement : statements) {
    std::size_t from = 0;
    for (std::size_t at; (at = statement.find("\r\n", from)) != std::string::npos; from = at + 2) {
      lines.push_back(statement.substr(from, at - from));
    }
    lines.push_back(statement.substr(from));
  }
  return lines;
}

const SplitRow kSplitRows[] = {
    {"three statements over three lines", "M1 23;\n  D100;\nE;", {"M1 23;", "D100;", "E;"}},
    {"a stray digit before a statement", "M1 23; 5D100;", {"M1 23;", "D100;"}},
    {"a stray digit and blank before a statement", "M1 23; 5 D100;", {"M1 23;", "D100;"}},
    {"text after the last semicolon", "M1 23;\nE; the end of it", {"M1 23;", "E;"}},
    {"a text without any semicolon", "M1 23\nE", {}},
    {"an empty text", "", {}},
    {"blanks before the first statement stay", "\n  M1 23;\nE;", {"\r\n  M1 23;", "E;"}},
    {"blanks inside a statement stay", "M1 23\n 40;E;", {"M1 23\r\n 40;", "E;"}},
    {"labels start with a colon", "M1 23;\n:loop1;\nG loop1;", {"M1 23;", ":loop1;", "G loop1;"}},
    {"a 9 starts a statement", "M1 23; 9x;", {"M1 23;", "9x;"}},
    {"empty statements are passed over", "M1 23;;;  ;E;", {"M1 23;", "E;"}},
    {"a last character after the semicolon", "M1 23; 5", {"M1 23;"}},
};

class SaveSplitting : public WindowTest {};

TEST_F(SaveSplitting, StoresOneStatementPerLine) {
  for (const SplitRow& row : kSplitRows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    type_text(row.editor);
    save();
    std::string file;
    for (const std::string& line : row.lines) file += line + "\r\n";
    EXPECT_EQ(read_file("script240130_150709.ext"), file);
    const std::vector<std::string> source = read_back(row.lines);
    ASSERT_EQ(engine().source_line_count, static_cast<int16_t>(source.size()));
    for (std::size_t i = 0; i < source.size(); ++i) {
      EXPECT_EQ(engine().source_lines[i + 1], source[i]) << i;
    }
    EXPECT_TRUE(compile_enabled());
  }
}

TEST_F(SaveSplitting, ATextWithoutSemicolonCompilesAsNoLines) {
  type_text("just a comment");
  save();
  EXPECT_EQ(read_file("script240130_150709.ext"), "");
  compile();
  EXPECT_TRUE(output().contains("Compiling Script of 0 Lines\r\n"));
  EXPECT_TRUE(output().contains("Processed 0 Lines of code with Errors!\r\n"));
  EXPECT_FALSE(compile_enabled());
}

TEST(NewScriptName, IsScriptWithTheDateAndTheTwentyFourHourTime) {
  EXPECT_EQ(new_script_name(QDateTime(QDate(2024, 1, 31), QTime(15, 7, 9))),
            "script240131_150709.ext");
  EXPECT_EQ(new_script_name(QDateTime(QDate(2009, 12, 5), QTime(0, 0, 59))),
            "script091205_000059.ext");
}

TEST_F(SaveSplitting, CompilerSaveFillsTheStatementsAsLines) {
  std::string error;
  ASSERT_TRUE(compiler_save(engine(), folder(), "a.ext", "M1\r\n 23;\r\nE;", &error)) << error;
  EXPECT_EQ(engine().source_line_count, 2);
  EXPECT_EQ(engine().source_lines[1], "M1\r\n 23;");
  EXPECT_EQ(read_file("a.ext"), "M1\r\n 23;\r\nE;\r\n");
}

class CompilerSaveTest : public WindowTest {
 public:
  std::vector<std::string> saved_lines(const std::string& text) {
    std::string error;
    EXPECT_TRUE(compiler_save(engine(), folder(), "long.ext", text, &error)) << error;
    std::vector<std::string> lines;
    for (int i = 1; i <= engine().source_line_count; ++i) {
      lines.push_back(engine().source_lines[static_cast<std::size_t>(i)]);
    }
    return lines;
  }
};

TEST_F(CompilerSaveTest, StopsAtTheTwoThousandthStatement) {
  std::string text;
  for (int i = 0; i < 2100; ++i) text += "D100;\r\n" + std::string(15, ' ');
  ASSERT_GT(text.size(), 32767u);
  const std::vector<std::string> lines = saved_lines(text);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.back(), "D100;");
  EXPECT_EQ(read_file("long.ext").size(), 2000u * 7u);
}

TEST_F(CompilerSaveTest, FindsStatementsBeyondSixteenBitPositions) {
  const std::string gap(40000, ' ');
  EXPECT_EQ(saved_lines("M1 23;" + gap + "E;"), (std::vector<std::string>{"M1 23;", "E;"}));
  EXPECT_EQ(saved_lines("M1 23;" + gap), (std::vector<std::string>{"M1 23;"}));
  EXPECT_EQ(saved_lines("M1 23;" + gap + ";" + gap + "E;"),
            (std::vector<std::string>{"M1 23;", "E;"}));
  EXPECT_EQ(saved_lines(gap + "M1 23;" + gap + "D5;E;"),
            (std::vector<std::string>{gap + "M1 23;", "D5;", "E;"}));
}

TEST_F(CompilerSaveTest, ScansAcrossTheEndOfAScanWindow) {
  // The ";" of the first statement is at position 6; the window that starts there ends at
  // position 6 + 32766.
  const std::size_t window_end = 6 + 32766;
  const std::string to_end(window_end - 7, ' ');
  EXPECT_EQ(saved_lines("M1 23;" + to_end + "E;" + std::string(10, ' ') + "D1;"),
            (std::vector<std::string>{"M1 23;", "E;", "D1;"}));
  EXPECT_EQ(saved_lines("M1 23;" + to_end + ";  E;" + std::string(10, ' ')),
            (std::vector<std::string>{"M1 23;", "E;"}));
  EXPECT_EQ(saved_lines("M1 23;" + to_end + " " + std::string(10, ' ') + "E;"),
            (std::vector<std::string>{"M1 23;", "E;"}));
}

TEST_F(CompilerSaveTest, RefusesNamesOutsideTheFolderAndKeepsTheLines) {
  engine().source_line_count = 1;
  engine().source_lines[1] = "E;";
  const std::vector<std::string> names = {"",         ".",         "..",
                                          "../x.ext", "sub/x.ext", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    std::string error;
    EXPECT_FALSE(compiler_save(engine(), folder(), name, "M1 23;", &error)) << name;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(engine().source_line_count, 1);
  EXPECT_EQ(engine().source_lines[1], "E;");
}

}  // namespace
}  // namespace tessivo::testing
