// SAVE writes the editor's text as it was typed, and LOAD and COMPILE read that file back as the
// control reads it; the statement splitter of the window's former SAVE, through
// split_statements and compiler_save for the long texts.
#include <vector>

#include "WindowDriver.h"
#include "compiler_window/CompilerSave.h"
#include "compiler_window/CompilerTexts.h"
#include "compiler_window/ScriptFiles.h"

namespace tessivo::testing {
namespace {

// Follows script text from the editor to the file, the engine's source lines and the listing, and
// back. The SaveAsTyped tests press the window's buttons: SAVE writes the text with CR LF breaks
// and fills the source lines, COMPILE works on those lines, and LOAD must give back the same text
// and listing. Other tests call split_statements and compiler_save directly, where the text is cut
// at semicolons and only the statements are kept. Source lines count from 1 on both routes.
struct SplitRow {
  const char* name;
  std::string text;                // the text split, CR LF line breaks
  std::vector<std::string> lines;  // the statements found in it
};

// Between statements the scan passes over blanks, line breaks and the 5 of "5D100;", but a 9 or a
// colon begins a statement. Before the first statement nothing is passed over, so its leading CR
// LF and blanks stay with it. Whatever follows the last semicolon is dropped.
const SplitRow kSplitRows[] = {
    {"three statements over three lines", "M1 23;\r\n  D100;\r\nE;", {"M1 23;", "D100;", "E;"}},
    {"a stray digit before a statement", "M1 23; 5D100;", {"M1 23;", "D100;"}},
    {"a stray digit and blank before a statement", "M1 23; 5 D100;", {"M1 23;", "D100;"}},
    {"text after the last semicolon", "M1 23;\r\nE; the end of it", {"M1 23;", "E;"}},
    {"a text without any semicolon", "M1 23\r\nE", {}},
    {"an empty text", "", {}},
    {"blanks before the first statement stay", "\r\n  M1 23;\r\nE;", {"\r\n  M1 23;", "E;"}},
    {"blanks inside a statement stay", "M1 23\r\n 40;E;", {"M1 23\r\n 40;", "E;"}},
    {"labels start with a colon",
     "M1 23;\r\n:loop1;\r\nG loop1;",
     {"M1 23;", ":loop1;", "G loop1;"}},
    {"a 9 starts a statement", "M1 23; 9x;", {"M1 23;", "9x;"}},
    {"empty statements are passed over", "M1 23;;;  ;E;", {"M1 23;", "E;"}},
    {"a last character after the semicolon", "M1 23; 5", {"M1 23;"}},
};

TEST(SplitStatements, FindsOneStatementPerSemicolon) {
  for (const SplitRow& row : kSplitRows) {
    SCOPED_TRACE(row.name);
    // A new engine for each row, so that no row sees lines left by the one before.
    ScriptEngineState engine;
    EXPECT_EQ(split_statements(engine, row.text), row.lines);
  }
}

// One text typed into the editor, as the widget holds it (LF line breaks).
struct TypedRow {
  const char* name;
  QString typed;
};

// Notes, blank lines and a last line without a semicolon are what the statement splitter would
// drop. SAVE has to keep them all and change nothing but the line breaks.
const TypedRow kTypedRows[] = {
    {"notes, blank lines and a bare E",
     "; wave twice\nM1 1500;   ; to the middle\n\nD100;\n\n; done\nE"},
    {"a note after a semicolon stays on its line", "M1 23; then rest\nE; the end of it"},
    {"a last statement without a semicolon", "M1 23;\nD100;\nE"},
    {"a text without any semicolon", "M1 23\nE"},
    {"a last line break", "M1 23;\nE\n"},
    {"blank lines at the end", "M1 23;\nE\n\n\n"},
    {"blank lines and spaces at the start", "\n\n   \n  M1 23;\nE"},
    {"tabs and trailing spaces", "\tM1 23;  \nE   "},
    {"one line break", "\n"},
    {"an empty text", ""},
};

// The source lines the control reads from [bytes]: split at CR LF, a last line without a break
// still a line.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Moving on by two steps over the CR LF, and a break directly after another gives an empty line:
  // "a", CR LF, CR LF, "b" becomes "a", "" and "b".
  for (std::size_t at; (at = bytes.find("\r\n", from)) != std::string::npos; from = at + 2) {
    lines.push_back(bytes.substr(from, at - from));
  }
  // Only a rest with something in it is a line, so "E" with its CR LF is one line and an empty
  // text is none.
  if (from < bytes.size()) lines.push_back(bytes.substr(from));
  return lines;
}

class SaveAsTyped : public WindowTest {};

TEST_F(SaveAsTyped, WritesTheTextLoadsItBackAndCompilesWhatLoadGives) {
  for (const TypedRow& row : kTypedRows) {
    SCOPED_TRACE(row.name);
    // Gives each row a new window, an empty folder and no selection. Otherwise the file selected
    // at the end of one row would be the one the next row writes to.
    TearDown();
    SetUp();
    type_text(row.typed);
    save();
    std::string bytes = row.typed.toStdString();
    // The replacement leaves the same LF one place further on, so the search moves by two; moving
    // by one would find it again and never end.
    for (std::size_t at = 0; (at = bytes.find('\n', at)) != std::string::npos; at += 2) {
      bytes.replace(at, 1, "\r\n");
    }
    EXPECT_EQ(read_file("script240130_150709.ext"), bytes);

    // The source lines COMPILE works on are the file's lines as the control reads them.
    const std::vector<std::string> lines = lines_of(bytes);
    ASSERT_EQ(engine().source_line_count, static_cast<int16_t>(lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(engine().source_lines[i + 1], lines[i]) << i;
    }
    EXPECT_TRUE(compile_enabled());
    compile();
    // Copied now, because the COMPILE after LOAD writes the engine's listing anew.
    const std::string listing_after_save = engine().listing;

    // LOAD of the file shows the text as it was typed, and compiles to the same listing.
    type_text("something else");
    refresh_and_select("script240130_150709.ext");
    load();
    EXPECT_EQ(editor_text(), row.typed);
    // The widget holds LF breaks and the session CR LF, so the same text is checked in both forms.
    EXPECT_EQ(window().session().editor_text(), bytes);
    compile();
    EXPECT_EQ(engine().listing, listing_after_save);

    // Saved again unchanged, the file stays byte for byte.
    save();
    EXPECT_EQ(read_file("script240130_150709.ext"), bytes);
  }
}

TEST_F(SaveAsTyped, ABareEEndsACompiledScript) {
  type_text("; greet\nM1 1500;\n\nE");
  save();
  compile();
  EXPECT_TRUE(engine().compile_ok);
  // Four lines were typed, but the note and the blank line are left out. That makes the E number 2
  // and the result "with omissions".
  EXPECT_NE(engine().listing.find("2. <E> End Script"), std::string::npos) << engine().listing;
  EXPECT_TRUE(output().contains("Compiled 2 Lines of code with omissions!\r\n"));
}

TEST_F(SaveAsTyped, ATextWithoutSemicolonIsSavedAndListedAsItIs) {
  type_text("just a comment");
  save();
  EXPECT_EQ(read_file("script240130_150709.ext"), "just a comment");
  compile();
  // One source line is read and none is processed, so the compile fails and the button goes off.
  EXPECT_TRUE(output().contains("Compiling Script of 1 Lines\r\n"));
  EXPECT_TRUE(output().contains("<just a comment>"));  // listed, as a J without its semicolon
  EXPECT_TRUE(output().contains("Processed 0 Lines of code with Errors!\r\n"));
  EXPECT_FALSE(compile_enabled());
}

TEST_F(SaveAsTyped, CharactersOutsideLatin1AreSavedAsQuestionMarksAndSaidSo) {
  type_text(QStringLiteral("M1 23; caf\u00e9 \u2192 ok\nE"));
  save();
  // The accented e is in Latin-1 and becomes the single byte E9. The arrow is not, so it turns
  // into a question mark and is the one character counted.
  EXPECT_EQ(read_file("script240130_150709.ext"), "M1 23; caf\xe9 ? ok\r\nE");
  EXPECT_TRUE(output().contains("1 character(s) outside Latin-1 were saved as \"?\"\r\n"));
}

TEST(ScriptFiles, LoadTextEndsInALineBreakOnlyWhenTheFileDoes) {
  ScriptEngineState engine;
  engine.source_line_count = 2;
  engine.source_lines[1] = "M1 23;";
  engine.source_lines[2] = "E";
  // The engine's lines carry no breaks, so the caller has to say whether the file ended in one.
  // With no lines at all, even true adds nothing.
  EXPECT_EQ(source_text(engine, false), "M1 23;\r\nE");
  EXPECT_EQ(source_text(engine, true), "M1 23;\r\nE\r\n");
  engine.source_line_count = 0;
  EXPECT_EQ(source_text(engine, true), "");
}

TEST(NewScriptName, IsScriptWithTheDateAndTheTwentyFourHourTime) {
  EXPECT_EQ(new_script_name(QDateTime(QDate(2024, 1, 31), QTime(15, 7, 9))),
            "script240131_150709.ext");
  // Every part keeps its leading zeros: the 5th at 59 seconds past midnight gives 05 and 000059.
  EXPECT_EQ(new_script_name(QDateTime(QDate(2009, 12, 5), QTime(0, 0, 59))),
            "script091205_000059.ext");
}

using SaveSplitting = WindowTest;

TEST_F(SaveSplitting, CompilerSaveFillsTheStatementsAsLines) {
  std::string error;
  ASSERT_TRUE(compiler_save(engine(), folder(), "a.ext", "M1\r\n 23;\r\nE;", &error)) << error;
  EXPECT_EQ(engine().source_line_count, 2);
  EXPECT_EQ(engine().source_lines[1], "M1\r\n 23;");
  // The file holds the statements, not the text passed in: the CR LF inside the first one stays,
  // and a CR LF follows each, the last included.
  EXPECT_EQ(read_file("a.ext"), "M1\r\n 23;\r\nE;\r\n");
}

class CompilerSaveTest : public WindowTest {
 public:
  std::vector<std::string> saved_lines(const std::string& text) {
    std::string error;
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void.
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
  // Each turn adds 22 characters, 7 for the statement with its CR LF and 15 blanks, so the text is
  // 46200 long and offers 100 statements more than are taken.
  for (int i = 0; i < 2100; ++i) text += "D100;\r\n" + std::string(15, ' ');
  ASSERT_GT(text.size(), 32767u);
  const std::vector<std::string> lines = saved_lines(text);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.back(), "D100;");
  // Seven bytes a line, five for "D100;" and two for CR LF, make 14000; the blanks between the
  // statements are not written.
  EXPECT_EQ(read_file("long.ext").size(), 2000u * 7u);
}

TEST_F(CompilerSaveTest, FindsStatementsBeyondSixteenBitPositions) {
  // 40000 is beyond 32767, the largest signed 16-bit number, so a position held in 16 bits would
  // overflow before the second statement.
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
  // Counted from 1, window_end is 32772. Six characters of "M1 23;" and 32765 blanks put the next
  // character exactly there: the E in the first case, with its semicolon just outside, an empty
  // statement's semicolon in the second and a blank in the third.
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
  // The length 3 is given for the last name because a plain literal would end at the NUL and pass
  // as "a".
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
