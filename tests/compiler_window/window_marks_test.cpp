// The compiler window marks the lines its COMPILE found wrong, on the offscreen platform: a
// dot in the editor's margin and an underline per diagnostic, the reasons on hover, the list
// of diagnostics whose rows take the cursor to their line, and no marks once the text changed.
#include <QHelpEvent>
#include <QTextBlock>
#include <QToolTip>

#include "WindowDriver.h"
#include "compiler_window/ScriptEditor.h"

namespace tessivo::testing {
namespace {

using WindowMarks = WindowTest;

// LF in one file, CR LF in the other: the same marks.
TEST_F(WindowMarks, ACompileMarksEachWrongLineAndTheListGoesToIt) {
  for (const char* line_end : {"\n", "\r\n"}) {
    const std::string e = line_end;
    write_file("bad.ext", "D 1;" + e + "M 0 1500" + e + "D 40000;" + e + "Q 5;" + e + "E" + e);
    select("bad.ext");
    load();
    compile();
    auto* editor = dynamic_cast<ScriptEditor*>(control<QPlainTextEdit>("Text1"));
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->marks().size(), 3u);
    EXPECT_EQ(editor->marks()[0].line, 2);
    EXPECT_EQ(editor->marks()[0].column, 9);
    EXPECT_TRUE(editor->marks()[0].error);
    EXPECT_EQ(editor->marks()[1].line, 3);
    EXPECT_FALSE(editor->marks()[1].error);
    EXPECT_EQ(editor->marks()[2].line, 4);
    EXPECT_EQ(editor->reasons_at(2), "error: missing ';' at the end of the statement");
    EXPECT_EQ(editor->reasons_at(3), "warning: '40000' is above 32767 and is taken as 32767");
    EXPECT_EQ(editor->reasons_at(1), "");
    // Each mark underlines its columns.
    EXPECT_EQ(editor->extraSelections().size(), 3);
    EXPECT_EQ(editor->extraSelections()[1].cursor.selectedText(), "40000");
    EXPECT_EQ(editor->extraSelections()[1].format.underlineStyle(),
              QTextCharFormat::WaveUnderline);

    // The listing is the compiler's, unchanged.
    EXPECT_TRUE(output().contains("*Error* Missing Semicolon 2. <M 0 1500> Move 1 Servos/Motors\r\n"));

    // The list: one row a diagnostic; a click takes the cursor to its line and column.
    QListWidget* problems = control<QListWidget>("Diagnostics");
    ASSERT_TRUE(problems->isVisible());
    ASSERT_EQ(problems->count(), 3);
    EXPECT_EQ(problems->item(2)->text(),
              "4:1: error: 'Q' is not a statement letter: the line is not compiled");
    const QRect row = problems->visualItemRect(problems->item(1));
    QTest::mouseClick(problems->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(editor->textCursor().blockNumber(), 2);
    EXPECT_EQ(editor->textCursor().positionInBlock(), 2);

    // A hover over the marked line's margin shows its reason.
    QWidget* margin = editor->childAt(editor->margin_point(2));
    ASSERT_NE(margin, nullptr);
    const QPoint in_margin = margin->mapFrom(editor, editor->margin_point(2));
    QHelpEvent hover(QEvent::ToolTip, in_margin, margin->mapToGlobal(in_margin));
    QApplication::sendEvent(margin, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "error: missing ';' at the end of the statement");
    QToolTip::hideText();

    // An edit takes the marks away: they were for the compiled text.
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, " ");
    EXPECT_TRUE(editor->marks().empty());
    EXPECT_FALSE(problems->isVisible());
  }
}

TEST_F(WindowMarks, ACleanScriptHasNoMarksAndNoList) {
  write_file("good.ext", "M1 23;\r\nD100;\r\nE;\r\n");
  select("good.ext");
  load();
  compile();
  auto* editor = dynamic_cast<ScriptEditor*>(control<QPlainTextEdit>("Text1"));
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->marks().empty());
  EXPECT_FALSE(control<QListWidget>("Diagnostics")->isVisible());
}

}  // namespace
}  // namespace tessivo::testing
