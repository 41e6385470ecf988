// The compiler window driven through its real controls on the offscreen platform.
#include <sys/stat.h>

#include <QApplication>
#include <QTimer>
#include <functional>
#include <optional>
#include <set>

#include "WindowDriver.h"
#include "support/EventLoopWait.h"
#include "compiler_window/CompilerTexts.h"
#include "support/FileFaults.h"

namespace tessivo::testing {
namespace {

// Drives the compiler window through its real buttons, list, editor and dialogs, and compares what
// it shows with the folder and the thread's ScriptEngineState. LOAD and SAVE move text between
// file and editor and fill the engine's source lines; COMPILE turns those lines into a listing and
// the output box, and is enabled or disabled by what went before. The window opens on the first
// use of window() or control(), so files written earlier are in its list from the start, while
// later ones need a refresh or a turn of the event loop.
const std::string kGoodScript = "M1 23;\r\nD100;\r\nE;\r\n";
// Differs from kGoodScript only in the missing E;, which is enough to make the compile fail.
const std::string kNoEndScript = "M1 23;\r\nD100;\r\n";
// The empty line in the middle makes this compile with omissions: three source lines, two
// compiled.
const std::string kGapScript = "M1 23;\r\n\r\nE;\r\n";

QString dots(int n) { return QString(n, QLatin1Char('.')); }

// The output of a COMPILE at 15:07:09 on a Tuesday of [lines] source lines, around [listing].
QString compile_output(int lines, const std::string& listing, const QString& result) {
  // The time is fixed text, so this fits only a compile at the fixture's starting clock. The count
  // passed in is that of the source lines; the result line has its own count and is worded by the
  // caller.
  return dots(14) + "Tue 03:07:09 PM" + dots(14) + "\r\n" + "Compiling Script of " +
         QString::number(lines) + " Lines\r\n" + dots(61) + "\r\n\r\n" +
         QString::fromLatin1(listing) + dots(82) + "\r\n" + result + "\r\n" + dots(82) + "\r\n";
}

using WindowLoad = WindowTest;

// Files another program adds or removes show in the list at once, without a LOAD or a SAVE;
// each pane is labelled.
TEST_F(WindowLoad, TheFileListFollowsTheFolderAndThePanesSayWhatTheyHold) {
  write_file("a.ext", kGoodScript);
  window();
  EXPECT_EQ(listed_files(), QStringList({"a.ext"}));
  write_file("b.ext", kGoodScript);
  // No click triggers the update, so the test keeps the event loop turning until the list has
  // caught up.
  EXPECT_TRUE(tessivo::testing::run_until([&] { return listed_files().size() == 2; }))
      << listed_files().join(' ').toStdString();
  std::filesystem::remove(path_of("a.ext"));
  EXPECT_TRUE(tessivo::testing::run_until(
      [&] { return listed_files() == QStringList({"b.ext"}); }))
      << listed_files().join(' ').toStdString();
  for (const auto& [label, pane] : {std::pair{"FilesLabel", "File1"}, {"EditorLabel", "Text1"},
                                    {"ListingLabel", "Text2"}, {"ExamplesLabel", "Combo1"}}) {
    QLabel* shown = control<QLabel>(label);
    EXPECT_FALSE(shown->text().isEmpty()) << label;
    // ASSERT, because the next line follows the pointer.
    ASSERT_NE(shown->buddy(), nullptr) << label;
    EXPECT_EQ(shown->buddy()->objectName(), pane) << label;
  }
}

TEST_F(WindowLoad, ShowsTheCaptionControlsAndTexts) {
  write_file("b.ext", kGoodScript);
  write_file("a.ext", kGoodScript);
  write_file("notes.txt", "x");
  CompilerDialog& dialog = window();

  EXPECT_EQ(dialog.windowTitle(), "Script Compiler & Debugger");
  EXPECT_EQ(dialog.size(), QSize(980, 560));
  // Equal minimum and maximum sizes keep the user from resizing the window.
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(dialog.testAttribute(Qt::WA_QuitOnClose));  // closing it never ends the host

  const std::pair<const char*, const char*> buttons[] = {
      {"Command3", "LOAD"}, {"Command4", "SAVE"}, {"Command5", "DELETE"}, {"Command1", "COMPILE"}};
  for (const auto& [name, text] : buttons) {
    QPushButton* button = control<QPushButton>(name);
    EXPECT_EQ(button->text(), text);
    EXPECT_TRUE(button->font().bold()) << name;
    // Of the four buttons only COMPILE starts disabled, as nothing has been loaded or saved yet.
    EXPECT_EQ(button->isEnabled(), std::string(name) != "Command1") << name;
  }
  EXPECT_EQ(control<QLabel>("Label3")->text(), "Current File");
  EXPECT_TRUE(control<QLabel>("Label3")->font().bold());

  QLineEdit* current = control<QLineEdit>("Text4");
  EXPECT_TRUE(current->isReadOnly());
  EXPECT_EQ(current->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
  EXPECT_EQ(current->text(), "");

  // b.ext was written before a.ext, and notes.txt beside them: the list is sorted and leaves out
  // other file types.
  EXPECT_EQ(listed_files(), QStringList({"a.ext", "b.ext"}));

  QPlainTextEdit* editor = control<QPlainTextEdit>("Text1");
  EXPECT_EQ(editor->toolTip(),
            "E; - End Script\r\n, D; - Delay\r\n, G; - Goto <Label>\r\n, M; - Move Servo(s)\r\n"
            ", S; - Get Sensor Value & Move Servo \r\n");
  EXPECT_FALSE(editor->isReadOnly());
  EXPECT_EQ(editor->toPlainText(), "");
  EXPECT_TRUE(control<QPlainTextEdit>("Text2")->isReadOnly());
  EXPECT_EQ(output_shown(), "");

  QComboBox* examples = control<QComboBox>("Combo1");
  // The count includes the empty entry 0, which is the one shown at first.
  ASSERT_EQ(examples->count(), 35);
  EXPECT_EQ(examples->currentIndex(), 0);
  EXPECT_EQ(examples->itemText(0), "");
  EXPECT_EQ(examples->itemText(1), ":loop1; - <label>");
  EXPECT_EQ(examples->itemText(13), "O m 02:14 G loop2; - If 02:14 (min:sec)  then Goto loop2");
  EXPECT_EQ(examples->itemText(16), "O m 02:14 J loop2; - If 02:14 (min:sec)  then GoSub loop2");
  EXPECT_EQ(examples->itemText(34), "B1 H; - If Script#1 Busy Stop All Internal scripts");
  for (int i = 0; i < kExampleCount; ++i) {
    EXPECT_EQ(examples->itemText(i), QString::fromLatin1(statement_examples()[i])) << i;
  }
}

// Chooses example [index] as a user does: the list opened, the entry clicked.
void choose_example(WindowTest& t, int index) {
  QComboBox* examples = t.control<QComboBox>("Combo1");
  // The list must be open before the click, since the entry's rectangle comes from the laid-out
  // view. A click also makes the box report a choice by the user, which setting the index from
  // code would not do.
  examples->showPopup();
  QAbstractItemView* list = examples->view();
  const QRect row = list->visualRect(list->model()->index(index, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
}

TEST_F(WindowLoad, ChoosingAnExamplePutsItsTextAtTheCursor) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  load();
  QPlainTextEdit* editor = control<QPlainTextEdit>("Text1");
  QTextCursor cursor = editor->textCursor();
  cursor.setPosition(0);
  cursor.movePosition(QTextCursor::Down);  // the start of "D100;"
  editor->setTextCursor(cursor);
  choose_example(*this, 11);
  // The cursor stood in front of "D100;", so the example is given a line break after it and the
  // old statement moves down whole.
  EXPECT_EQ(editor_text(), "M1 23;\nD100; - Delay 100 ms\nD100;\nE;\n");
  EXPECT_FALSE(compile_enabled());  // the editor changed
  EXPECT_EQ(output(), "");

  // At the end of a line the example starts a line of its own.
  cursor = editor->textCursor();
  cursor.movePosition(QTextCursor::End);
  // The text ends in a line break, so End lands on the empty last line and one character back is
  // the end of the "E;" line.
  cursor.movePosition(QTextCursor::PreviousCharacter);  // after "E;"
  editor->setTextCursor(cursor);
  choose_example(*this, 9);
  // This time a break goes in front of the example, and the one that stood after "E;" now ends the
  // example's line.
  EXPECT_EQ(editor_text(),
            QString("M1 23;\nD100; - Delay 100 ms\nD100;\nE;\n") + statement_examples()[9] + "\n");
  // The entries themselves are untouched, and the empty one puts nothing in.
  choose_example(*this, 0);
  EXPECT_EQ(editor_text(),
            QString("M1 23;\nD100; - Delay 100 ms\nD100;\nE;\n") + statement_examples()[9] + "\n");
  for (int i = 0; i < kExampleCount; ++i) {
    EXPECT_EQ(control<QComboBox>("Combo1")->itemText(i).toLatin1().toStdString(),
              statement_examples()[i]);
  }
}

TEST_F(WindowLoad, AnExampleIntoAnEmptyEditorIsTheWholeText) {
  window();
  choose_example(*this, 2);
  // With nothing before or after the cursor no line break is added.
  EXPECT_EQ(editor_text(), "E; - End of Script");
}

TEST_F(WindowLoad, SelectingAFileShowsItsName) {
  write_file("a.ext", kGoodScript);
  write_file("b.ext", kGoodScript);
  window();
  QListWidget* list = control<QListWidget>("File1");
  list->setFocus();
  select("a.ext");
  EXPECT_EQ(current_file(), "a.ext");
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(current_file(), "b.ext");
  select_none();
  // clearSelection() leaves the list's current item in place, so the empty field shows that the
  // name follows the selection and not the current item.
  EXPECT_EQ(current_file(), "");
}

// One row per line of the COMPILE button's state table: the state the arranging steps leave,
// then the state after the row's event.
struct StateRow {
  const char* name;
  std::function<void(WindowTest&)> arrange;
  bool enabled_before;
  std::function<void(WindowTest&)> act;
  bool enabled_after;
};

class CompileStateTable : public WindowTest {};

// Needs a window that is not open yet: select() opens it, and the list is filled after the file
// was written. With an open window the list would first have to be refreshed.
void load_file(WindowTest& t, const std::string& name, const std::string& bytes) {
  t.write_file(name, bytes);
  t.select(name);
  t.load();
}

void nothing(WindowTest&) {}

const StateRow kStateRows[] = {
    {"window load", nothing, false, nothing, false},
    {"typing in the editor", [](WindowTest& t) { load_file(t, "a.ext", kGoodScript); }, true,
     [](WindowTest& t) { QTest::keyClicks(t.control<QPlainTextEdit>("Text1"), "x"); }, false},
    {"LOAD without selection empties a non-empty editor",
     [](WindowTest& t) {
       // Saving typed text turns COMPILE on and leaves no file selected, which is the state this
       // row needs: text in the editor and nothing for LOAD to read.
       t.type_text("M1 23;\nE;");
       t.save();
     },
     true, [](WindowTest& t) { t.load(); }, false},
    {"LOAD read lines", [](WindowTest& t) { t.write_file("a.ext", kGoodScript); }, false,
     [](WindowTest& t) {
       t.refresh_and_select("a.ext");
       t.load();
     },
     true},
    {"LOAD read no lines",
     [](WindowTest& t) {
       // Written before type_text() opens the window, so that select() finds it in the list. The
       // SAVE in between turns COMPILE on, which gives the LOAD something to turn off.
       t.write_file("empty.ext", "");
       t.type_text("E;");
       t.save();
       t.select("empty.ext");
     },
     true, [](WindowTest& t) { t.load(); }, false},
    {"SAVE", [](WindowTest& t) { t.type_text("no statement at all"); }, false,
     [](WindowTest& t) { t.save(); }, true},
    {"COMPILE without success", [](WindowTest& t) { load_file(t, "a.ext", kNoEndScript); }, true,
     [](WindowTest& t) { t.compile(); }, false},
    {"COMPILE with success", [](WindowTest& t) { load_file(t, "a.ext", kGoodScript); }, true,
     [](WindowTest& t) { t.compile(); }, true},
    {"COMPILE with omissions", [](WindowTest& t) { load_file(t, "a.ext", kGapScript); }, true,
     [](WindowTest& t) { t.compile(); }, true},
};

TEST_F(CompileStateTable, EachEventLeavesCompileAsTheTableSays) {
  for (const StateRow& row : kStateRows) {
    SCOPED_TRACE(row.name);
    // gtest renews the fixture only between tests, so the loop does it for each row; a window left
    // open would carry the button's state into the next one.
    TearDown();
    SetUp();
    row.arrange(*this);
    // Checked before the event as well, so that a row cannot pass when its arranging steps had no
    // effect.
    EXPECT_EQ(compile_enabled(), row.enabled_before);
    row.act(*this);
    EXPECT_EQ(compile_enabled(), row.enabled_after);
  }
}

using Compile = WindowTest;

TEST_F(Compile, WritesTheHeaderTheListingAndTheSuccessLine) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  load();
  compile();
  ASSERT_TRUE(engine().compile_ok);
  // The listing is taken from the engine and not spelled out, so this pins down the frame around
  // it and the counts, whatever the listing says.
  EXPECT_EQ(output(),
            compile_output(3, engine().listing, "Compiled 3 Lines of code Successfully!"));
  EXPECT_NE(engine().listing.find("End Script"), std::string::npos);
  QString shown = output();
  // The session keeps CR LF and the widget LF, so the breaks are made alike before comparing.
  shown.replace("\r\n", "\n");
  EXPECT_EQ(output_shown(), shown);
}

TEST_F(Compile, EndsWithTheOmissionsLineWhenLinesWereLeftOut) {
  write_file("a.ext", kGapScript);
  select("a.ext");
  load();
  compile();
  ASSERT_TRUE(engine().compile_ok);
  // The heading counts 3 source lines and the result 2 compiled ones; the empty line is the
  // difference.
  EXPECT_EQ(output(),
            compile_output(3, engine().listing, "Compiled 2 Lines of code with omissions!"));
}

TEST_F(Compile, EndsWithTheErrorsLineAndDisablesCompile) {
  write_file("a.ext", kNoEndScript);
  select("a.ext");
  load();
  compile();
  EXPECT_FALSE(engine().compile_ok);
  EXPECT_EQ(output(),
            compile_output(2, engine().listing, "Processed 2 Lines of code with Errors!"));
  EXPECT_FALSE(compile_enabled());
}

TEST_F(Compile, WorksOnTheSavedStatementsNotOnTheEditor) {
  type_text("M1 23;\nE;");
  save();
  control<QPlainTextEdit>("Text1")->moveCursor(QTextCursor::End);
  QTest::keyClick(control<QPlainTextEdit>("Text1"), Qt::Key_Return);
  QTest::keyClicks(control<QPlainTextEdit>("Text1"), "D100;");
  EXPECT_FALSE(compile_enabled());
  // The clock has not moved, so the invented name is that of the first SAVE. Prompts accepts both
  // the name and the question whether to replace the file.
  save();
  ASSERT_TRUE(compile_enabled());
  type_text("garbage that is never saved");
  EXPECT_FALSE(compile_enabled());
  window().session().compile();  // the button is disabled; the session still compiles lines
  // The two statements typed first and the D100; added by key. The garbage reached only the
  // editor, never the engine's lines.
  EXPECT_EQ(engine().source_line_count, 3);
  EXPECT_EQ(engine().source_lines[3], "D100;");
  EXPECT_TRUE(output().contains("Compiling Script of 3 Lines\r\n"));
}

TEST_F(Compile, TheOutputKeepsUntilTheNextCompile) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  load();
  compile();
  const QString first = output();
  type_text("E;");
  save();
  // Nothing is selected, so this LOAD only empties the editor; the output of the first compile has
  // to outlast it.
  load();
  EXPECT_EQ(output(), first);
  clock_.advance_seconds(3600 * 9);  // 00:07:09 on Wednesday
  compile();
  // Seven minutes past midnight reads 12:07 AM on the 12-hour clock. Being at the very start shows
  // that the new output replaced the old and was not added to it.
  EXPECT_TRUE(output().startsWith(dots(14) + "Wed 12:07:09 AM" + dots(14) + "\r\n"));
}

TEST_F(Compile, IsRefusedWhileAScriptRuns) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  load();
  compile();
  const QString before = output();
  const std::string listing = engine().listing;
  // This script cannot compile, so a compile that went ahead after all would show in compile_ok,
  // the listing and the count.
  write_file("b.ext", kNoEndScript);
  refresh_and_select("b.ext");
  load();
  ASSERT_TRUE(compile_enabled());
  // No script really runs; the cleared flag is all that COMPILE has to go by.
  engine().engine_idle = false;
  compile();
  EXPECT_EQ(output(), before + "A script is running; it was not compiled again.\r\n");
  EXPECT_EQ(engine().listing, listing);
  EXPECT_TRUE(engine().compile_ok);
  // Still the count from a.ext, although the LOAD has already put the two lines of b.ext into the
  // source lines.
  EXPECT_EQ(engine().compiled_count, 3);
  EXPECT_TRUE(compile_enabled());
}

using Save = WindowTest;

TEST_F(Save, TwiceWithoutSelectionCreatesTwoFiles) {
  type_text("M1 23;\nE;");
  save();
  // One second on, the invented name is a different one. At the same second the second SAVE would
  // ask to replace the first file.
  clock_.advance_seconds(1);
  save();
  EXPECT_EQ(read_file("script240130_150709.ext"), "M1 23;\r\nE;");
  EXPECT_EQ(read_file("script240130_150710.ext"), "M1 23;\r\nE;");
  EXPECT_EQ(listed_files(), QStringList({"script240130_150709.ext", "script240130_150710.ext"}));
  // A new file is listed but not selected, which is why the second SAVE asked for a name again
  // instead of writing over the first file.
  EXPECT_EQ(current_file(), "");
}

TEST_F(Save, WithNothingSelectedAsksForANameWithTheInventedOneAsDefault) {
  type_text("M1 23;\nE");
  QString offered;
  save({[&](QDialog& dialog) {
    auto& prompt = dynamic_cast<QInputDialog&>(dialog);
    // Read before setTextValue() puts the test's own name in its place.
    offered = prompt.textValue();
    prompt.setTextValue("walk");
    prompt.accept();
  }});
  EXPECT_EQ(offered, "script240130_150709.ext");
  EXPECT_EQ(read_file("walk.ext"), "M1 23;\r\nE");  // .ext added: the list shows the file
  EXPECT_FALSE(exists("script240130_150709.ext"));
  EXPECT_EQ(listed_files(), QStringList({"walk.ext"}));
  // A name that ends in .ext in any letter case keeps it.
  save({Prompts::name("Wave.EXT")});
  EXPECT_EQ(read_file("Wave.EXT"), "M1 23;\r\nE");
}

TEST_F(Save, RefusesNamesThatLeaveTheFolderAndAsksAgain) {
  std::filesystem::create_directory(path_of("sub"));
  // The rows also fix which reason wins when several apply. "../x.ext" holds a slash and two dots
  // and begins with a dot, and the slash is named; "..x" also begins with a dot, and the two dots
  // are named. A name of blanks counts as none.
  const std::pair<const char*, const char*> refused[] = {
      {"../x.ext", "a name cannot hold '/'"}, {"sub/x.ext", "a name cannot hold '/'"},
      {"..x", "a name cannot hold \"..\""},   {".hidden.ext", "a name cannot start with '.'"},
      {"   ", "a script needs a name"},       {"", "a script needs a name"},
  };
  type_text("E");
  for (const auto& [name, why] : refused) {
    SCOPED_TRACE(name);
    const std::size_t before = prompts_.seen().size();
    // Two answers for two dialogs: the first prompt gets the refused name, and the prompt that
    // comes back is cancelled.
    save({Prompts::name(name), Prompts::reject()});
    ASSERT_EQ(prompts_.seen().size(), before + 2);
    // Asked again, saying why.
    EXPECT_TRUE(prompts_.seen().back().startsWith(
        QString("\"%1\" cannot be saved: %2.")
            .arg(QString::fromLatin1(name), QString::fromLatin1(why))))
        << prompts_.seen().back().toStdString();
  }
  EXPECT_TRUE(listed_files().isEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(path_of("sub")));
  EXPECT_FALSE(std::filesystem::exists(folder() + "/../x.ext"));
  // The reason is given in the prompt itself, so nothing goes to the output box.
  EXPECT_EQ(output(), "");
}

TEST_F(Save, ARefusedNameCanBeCorrectedAndACancelWritesNothing) {
  type_text("E");
  save({Prompts::name("a/b"), Prompts::name("ab")});
  EXPECT_EQ(read_file("ab.ext"), "E");
  // The file just saved is not selected, so SAVE asks again, and the cancel ends it.
  save({Prompts::reject()});
  EXPECT_EQ(listed_files(), QStringList({"ab.ext"}));
}

TEST_F(Save, KeepingAnExistingFileAsksForAnotherName) {
  write_file("walk.ext", kGoodScript);
  window().refresh_file_list();
  type_text("E");
  // Three dialogs in a row: the name, the question about the existing file, and after No the name
  // once more.
  save({Prompts::name("walk"), Prompts::button(QMessageBox::No), Prompts::name("walk2")});
  EXPECT_EQ(read_file("walk.ext"), kGoodScript);
  EXPECT_EQ(read_file("walk2.ext"), "E");
  EXPECT_EQ(prompts_.seen()[1], "walk.ext exists already. Replace it?");
}

TEST_F(Save, TwiceInOneSecondWritesTheSameFile) {
  type_text("M1 23;\nE;");
  save();
  type_text("D100;\nE;");
  save();
  EXPECT_EQ(listed_files(), QStringList({"script240130_150709.ext"}));
  EXPECT_EQ(read_file("script240130_150709.ext"), "D100;\r\nE;");
  // The second SAVE asked before it replaced the file.
  ASSERT_EQ(prompts_.seen().size(), 3u);
  EXPECT_EQ(prompts_.seen()[1].left(23), "Name of the new script ");
  EXPECT_EQ(prompts_.seen()[2], "script240130_150709.ext exists already. Replace it?");
}

TEST_F(Save, WritesTheSelectedFileAndKeepsTheSelection) {
  write_file("a.ext", kGoodScript);
  write_file("b.ext", kGoodScript);
  select("b.ext");
  type_text("D5;\nE;");
  save();
  EXPECT_EQ(prompts_.seen().size(), 0u);  // a selected file is written without asking
  EXPECT_EQ(read_file("b.ext"), "D5;\r\nE;");
  EXPECT_EQ(read_file("a.ext"), kGoodScript);
  EXPECT_EQ(window().selected_file(), "b.ext");
  EXPECT_EQ(current_file(), "b.ext");
  // SAVE fills the engine's lines along with the file, so a COMPILE now works on the new text of
  // b.ext without a LOAD.
  EXPECT_EQ(engine().source_line_count, 2);
  EXPECT_EQ(engine().source_lines[1], "D5;");
}

TEST_F(Save, ReportsAFileThatCannotBeWritten) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  load();
  compile();
  const QString before = output();
  // The folder is changed after the window has opened, and the SAVE below fails on the new one, so
  // SAVE goes by the state's present value. The list still shows a.ext.
  control_state().working_folder = folder() + "/gone";
  select_none();
  type_text("E;");
  save();
  EXPECT_EQ(output(), before +
                          "Could not write the script file script240130_150709.ext: No such file "
                          "or directory\r\n");
  // Typing turned COMPILE off, and only a SAVE that succeeds turns it on again. The engine keeps
  // the three lines of a.ext.
  EXPECT_FALSE(compile_enabled());
  EXPECT_EQ(engine().source_line_count, 3);
  EXPECT_EQ(listed_files(), QStringList({"a.ext"}));
}

// A SAVE the file system refuses: how the working folder comes to refuse it, and the system's
// words for it.
struct SaveFault {
  // Becomes the last part of the test's name, where gtest takes only letters, digits and
  // underscores, and no two rows may share one.
  const char* name;
  const char* reason;
  // Readies [folder] before a.ext is written there: empty, or why the fault cannot be made here.
  std::string (*prepare)(const std::string& folder, SmallFilesystem& disk);
  // Makes the fault once a.ext is there; whether it did.
  bool (*make)(const std::string& folder, SmallFilesystem& disk);
  // Mode bits do not hold back root, so a read-only folder refuses nothing until those rights are
  // dropped.
  bool unprivileged;  // the save is made without root's rights
};

class SaveFaults : public WindowTest, public ::testing::WithParamInterface<SaveFault> {
 public:
  // The folder gets its write permission back before the base class tidies up, and the disk is
  // unmounted last, once the window that uses the folder is closed.
  void TearDown() override {
    ::chmod(folder().c_str(), 0700);
    WindowTest::TearDown();
    disk_.unmount();
  }
  // A sorted set, so that comparing before and after does not depend on the order in which the
  // directory is read.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      found.insert(entry.path().filename().string());
    return found;
  }
  SmallFilesystem disk_;
};

TEST_P(SaveFaults, SayWhatHappenedAndKeepTheOldFile) {
  const SaveFault& fault = GetParam();
  // Runs before a.ext is written, because mounting a file system on the folder would hide files
  // already in it.
  if (const std::string why = fault.prepare(folder(), disk_); !why.empty()) GTEST_SKIP() << why;
  write_file("a.ext", kGoodScript);
  window();
  ASSERT_TRUE(fault.make(folder(), disk_));
  // Taken after the fault is made, so that anything making it leaves in the folder counts as there
  // before.
  const std::set<std::string> before = names();
  // An optional, so that the rights are dropped only for the rows that ask for it and are given
  // back by reset() before the checks read the folder.
  std::optional<WithoutRootRights> unprivileged;
  if (fault.unprivileged) {
    unprivileged.emplace();
    if (const std::string why = WithoutRootRights::unless_refused(folder()); !why.empty())
      GTEST_SKIP() << why;
  }
  refresh_and_select("a.ext");
  // 4096 characters against the 19 bytes of kGoodScript: the new text cannot fit into the room the
  // old one takes.
  type_text(QString(4096, 'M'));
  save();
  select_none();
  save();  // a new file, under the invented name
  unprivileged.reset();
  // Only the first message speaks of an old file; the second SAVE was for a new name and had none
  // to keep.
  EXPECT_EQ(output(), QString("Could not write the script file a.ext: ") + fault.reason +
                          "; the old file is unchanged\r\n"
                          "Could not write the script file script240130_150709.ext: " +
                          fault.reason + "\r\n");
  EXPECT_EQ(read_file("a.ext"), kGoodScript);
  EXPECT_EQ(names(), before) << "nothing is left beside it";
  EXPECT_FALSE(compile_enabled());
}

// The lambdas in the rows capture nothing, which is what lets them convert to the plain function
// pointers of SaveFault.
INSTANTIATE_TEST_SUITE_P(
    Folders, SaveFaults,
    ::testing::Values(
        SaveFault{
            "DiskFull", "No space left on device",
            [](const std::string& folder, SmallFilesystem& disk) { return disk.mount(folder); },
            [](const std::string&, SmallFilesystem& disk) { return disk.fill(); }, false},
        SaveFault{"ReadOnlyFolder", "Permission denied",
                  [](const std::string&, SmallFilesystem&) { return std::string(); },
                  [](const std::string& folder, SmallFilesystem&) {
                    // 0555 takes away writing but leaves reading and entering, so the list can
                    // still be filled and a.ext selected.
                    return ::chmod(folder.c_str(), 0555) == 0;
                  },
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

using Load = WindowTest;

TEST_F(Load, WithNoSelectionOnlyEmptiesTheEditor) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  load();
  ASSERT_TRUE(compile_enabled());
  select_none();
  load();
  EXPECT_EQ(editor_text(), "");
  EXPECT_FALSE(compile_enabled());
  // LOAD without a selection leaves the engine alone: the three lines of a.ext are still there
  // although COMPILE is off.
  EXPECT_EQ(engine().source_line_count, 3);
}

TEST_F(Load, WithNoSelectionAndAnEmptyEditorKeepsCompile) {
  type_text("");
  save();  // an empty editor saves an empty file and enables COMPILE
  ASSERT_TRUE(compile_enabled());
  load();
  // Emptying an editor that is already empty changes no text, so nothing turns COMPILE off. With
  // text in the editor the same LOAD does, as the state table shows.
  EXPECT_TRUE(compile_enabled());
}

TEST_F(Load, FillsTheEditorLineByLine) {
  write_file("a.ext", "M1 23;\nD100;\rE;");
  write_file("b.ext", "M1 23;\nD100;\rE;\n");
  select("a.ext");
  load();
  // A lone LF and a lone CR both end a line when read. The editor shows them as LF, and the
  // session holds them as CR LF.
  EXPECT_EQ(editor_text(), "M1 23;\nD100;\nE;");
  EXPECT_EQ(window().session().editor_text(), "M1 23;\r\nD100;\r\nE;");
  EXPECT_EQ(engine().source_line_count, 3);
  // A last line break in the file is one in the editor.
  select("b.ext");
  load();
  EXPECT_EQ(editor_text(), "M1 23;\nD100;\nE;\n");
  EXPECT_EQ(window().session().editor_text(), "M1 23;\r\nD100;\r\nE;\r\n");
  // The closing break ends the third line and does not begin a fourth.
  EXPECT_EQ(engine().source_line_count, 3);
}

TEST_F(Load, ShowsTheFirstTwoThousandLinesAndSaysSo) {
  std::string text;
  for (int i = 0; i < 2005; ++i) text += "D1;\r\n";
  write_file("long.ext", text);
  select("long.ext");
  load();
  EXPECT_EQ(engine().source_line_count, 2000);
  // "D1;" with its CR LF is five characters, so the first 2000 lines are the first 10000
  // characters, the break of the last one included.
  EXPECT_EQ(window().session().editor_text(), text.substr(0, 2000 * 5));
  EXPECT_EQ(output(),
            "The control reads the first 2000 lines of a script: the editor shows "
            "those of long.ext\r\n");
}

TEST_F(Load, AFileGoneSinceTheListWasFilledReadsNothing) {
  write_file("a.ext", kGoodScript);
  window();
  // No events are processed between this and select(), so the entry is still in the list.
  std::filesystem::remove(path_of("a.ext"));
  select("a.ext");
  load();
  EXPECT_EQ(editor_text(), "");
  EXPECT_FALSE(compile_enabled());
  // A file that cannot be read leaves no lines at all, unlike a LOAD without a selection, which
  // keeps the old ones.
  EXPECT_EQ(engine().source_line_count, 0);
}

// The largest script the language compiles: 2000 lines of 32767 characters and their CR LF, a
// move, notes and the end padded with spaces.
std::string largest_script() {
  std::string text;
  for (int i = 1; i <= 2000; ++i) {
    std::string line = i == 1 ? "M1 1500;" : i == 2000 ? "E" : "; a note";
    line.resize(32767, ' ');
    text += line + "\r\n";
  }
  return text;
}

const QString kTooLargeSaid =
    " bytes, more than a script can be (65538000 bytes: 2000 lines of at most 32767 characters "
    "and their CR LF)\r\n";

TEST_F(Load, AFileLargerThanAScriptCanBeLoadsNothingAndSaysWhy) {
  write_file("good.ext", kGoodScript);
  const struct {
    const char* name;
    std::int64_t size;
  } rows[] = {{"one byte over", 65538001}, {"a quarter gigabyte", std::int64_t{256} << 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A sparse file has the wanted length without filling the disk. It begins with a script that
    // compiles, so its size is the only ground for refusing it.
    ASSERT_TRUE(make_sparse_file(path_of("sized.ext"), row.size, "M1 23;\r\nE;\r\n"));
    // A good script is loaded in each round, so that there are lines and an enabled COMPILE for
    // the refused LOAD to clear.
    refresh_and_select("good.ext");
    load();
    ASSERT_TRUE(compile_enabled());
    const QString before = output();
    select("sized.ext");
    load();
    // Messages are added to the box, so in the second row the text still begins with the refusal
    // from the first.
    EXPECT_EQ(output(), before + "Could not read the script file sized.ext: " +
                            QString::number(row.size) + kTooLargeSaid);
    EXPECT_EQ(editor_text(), "");
    EXPECT_EQ(engine().source_line_count, 0);
    EXPECT_FALSE(compile_enabled());  // nothing to compile, nor to run
  }
}

TEST_F(Load, TheLargestScriptLoadsAndCompiles) {
  const std::string text = largest_script();
  ASSERT_EQ(text.size(), 65538000u);
  write_file("largest.ext", text);
  refresh_and_select("largest.ext");
  load();
  // The notice appears for a file of exactly 2000 lines as well, where the editor still holds the
  // whole text.
  EXPECT_EQ(output(),
            "The control reads the first 2000 lines of a script: the editor shows those of "
            "largest.ext\r\n");
  EXPECT_EQ(engine().source_line_count, 2000);
  EXPECT_EQ(window().session().editor_text(), text);
  ASSERT_TRUE(compile_enabled());
  compile();
  EXPECT_TRUE(engine().compile_ok);
  // The two are the move and the E; the 1998 notes between them are the omissions.
  EXPECT_TRUE(output().endsWith("Compiled 2 Lines of code with omissions!\r\n" + dots(82) + "\r\n"))
      << output().right(200).toStdString();
}

TEST_F(Load, AFileWithALineLongerThanAScriptLineCanHaveShowsNothingAndSaysWhy) {
  // Within the size of a script, but a line of a million characters would hold the editor (and
  // the control's thread) for minutes; the compiler drops it as Line Too Long anyway.
  write_file("long.ext", "M1 23;\r\n" + std::string(1000000, 'x') + "\r\nE;\r\n");
  write_file("edge.ext", "M1 23;\r\n" + std::string(32767, 'x') + "\r\nE;\r\n");
  refresh_and_select("long.ext");
  load();
  EXPECT_EQ(output(),
            "Could not show the script file long.ext: its line 2 has 1000000 characters, more "
            "than a script line can have (32767)\r\n");
  EXPECT_EQ(editor_text(), "");
  EXPECT_EQ(engine().source_line_count, 0);
  EXPECT_FALSE(compile_enabled());
  const QString before = output();
  select("edge.ext");
  load();
  // The line of edge.ext has exactly 32767 characters, the longest allowed, so it loads without a
  // further message.
  EXPECT_EQ(output(), before);
  EXPECT_EQ(engine().source_line_count, 3);
  EXPECT_TRUE(compile_enabled());
}

using Delete = WindowTest;

TEST_F(Delete, AsksThenRemovesTheSelectedFileAndClearsCurrentFile) {
  write_file("a.ext", kGoodScript);
  write_file("b.ext", kGoodScript);
  select("a.ext");
  load();
  remove({Prompts::button(QMessageBox::Yes)});
  ASSERT_EQ(prompts_.seen().size(), 1u);
  EXPECT_EQ(prompts_.seen()[0], "Delete the script file a.ext?");
  EXPECT_FALSE(exists("a.ext"));
  EXPECT_EQ(listed_files(), QStringList({"b.ext"}));
  EXPECT_EQ(current_file(), "");
  EXPECT_EQ(window().selected_file(), "");
  // What was loaded stays: it can be saved again.
  EXPECT_EQ(editor_text(), "M1 23;\nD100;\nE;\n");
  EXPECT_EQ(engine().source_line_count, 3);
  EXPECT_TRUE(compile_enabled());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Delete, AnsweredNoKeepsTheFileAndTheSelection) {
  // reject() is what Escape or the title bar does to the question; it has to count as No.
  for (const auto& answer : {Prompts::button(QMessageBox::No), Prompts::reject()}) {
    write_file("a.ext", kGoodScript);
    refresh_and_select("a.ext");
    remove({answer});
    EXPECT_TRUE(exists("a.ext"));
    EXPECT_EQ(read_file("a.ext"), kGoodScript);
    EXPECT_EQ(listed_files(), QStringList({"a.ext"}));
    EXPECT_EQ(current_file(), "a.ext");
    EXPECT_EQ(output(), "");
  }
  EXPECT_EQ(prompts_.seen().size(), 2u);
}

TEST_F(Delete, WithNoSelectionDoesNothing) {
  write_file("a.ext", kGoodScript);
  window();
  remove();
  EXPECT_TRUE(exists("a.ext"));
  EXPECT_EQ(output(), "");
  EXPECT_EQ(prompts_.seen().size(), 0u);  // nothing to ask about
}

TEST_F(Delete, ReportsAFileThatCannotBeDeleted) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  // Removed after it was selected, so DELETE still has a name to ask about and it is the system
  // that refuses.
  std::filesystem::remove(path_of("a.ext"));
  remove();
  EXPECT_EQ(output(), "Could not delete the script file a.ext: No such file or directory\r\n");
  // The list follows the folder, where the file is gone.
  EXPECT_TRUE(tessivo::testing::run_until([&] { return listed_files().isEmpty(); }));
}

using Members = WindowTest;

// Closes a modal window that a test failed to close, so that a fault fails the test instead of
// hanging it.
class ModalWatchdog {
 public:
  // The timer fires from whatever event loop is running, the modal window's own included, so it
  // works while ShowCompilerModal() has not yet returned.
  ModalWatchdog() {
    timer_.setSingleShot(true);
    // The lambda uses this, which stays valid because the connection ends with timer_, a member of
    // the same object.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      fired_ = true;
      if (QWidget* window = open_compiler_window()) window->close();
    });
    timer_.start(10000);
  }
  // The modal tests check this, because a window that only the watchdog closed would otherwise
  // look like one that closed as it should.
  bool fired() const { return fired_; }

 private:
  QTimer timer_;
  bool fired_ = false;
};

TEST_F(Members, CloseCompilerWithNoWindowDoesNothing) {
  CloseCompiler();
  EXPECT_EQ(open_compiler_window(), nullptr);
  // Closing a window sets this flag, so its staying false shows that CloseCompiler did not go
  // through a close.
  EXPECT_FALSE(engine().stop_requested);
}

TEST_F(Members, ShowCompilerTwiceShowsTheOneTopLevelWindow) {
  ShowCompiler();
  QWidget* first = open_compiler_window();
  ASSERT_NE(first, nullptr);
  ShowCompiler();
  EXPECT_EQ(open_compiler_window(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->isWindow());
  EXPECT_EQ(first->parentWidget(), nullptr);
  EXPECT_EQ(first->windowModality(), Qt::NonModal);
  // Counted among the application's windows by caption, since open_compiler_window() returns one
  // pointer and could not reveal a second window.
  int compiler_windows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowTitle() == "Script Compiler & Debugger") {
      ++compiler_windows;
    }
  }
  EXPECT_EQ(compiler_windows, 1);
}

TEST_F(Members, CloseDiscardsTheWindowAndTheNextShowLoadsAfresh) {
  write_file("a.ext", kGoodScript);
  select("a.ext");
  load();
  compile();
  // A QPointer becomes null when its widget is destroyed, so it can still be asked after the
  // deletion; a plain pointer would dangle.
  QPointer<QWidget> old = open_compiler_window();
  CloseCompiler();
  EXPECT_EQ(open_compiler_window(), nullptr);
  // Hidden at once but not yet destroyed: the deletion waits for the event that flush_deletes()
  // sends.
  EXPECT_FALSE(old->isVisible());
  flush_deletes();
  EXPECT_TRUE(old.isNull());
  // editor_text() opens a window if there is none, so this check and those after it read a new
  // one.
  EXPECT_EQ(editor_text(), "");
  EXPECT_EQ(output(), "");
  EXPECT_EQ(current_file(), "");
  EXPECT_FALSE(compile_enabled());
  EXPECT_EQ(engine().source_line_count, 3);  // the engine's lines are not the window's
}

TEST_F(Members, ClosingTheWindowStopsARunningScript) {
  // Both ways of closing must ask the script to stop. The flag is cleared in each round, so the
  // second cannot pass on what the first one set.
  for (const bool by_user : {true, false}) {
    SCOPED_TRACE(by_user ? "closed by the user" : "closed by CloseCompiler");
    window();
    engine().engine_idle = false;
    engine().stop_requested = false;
    if (by_user) {
      window().close();
    } else {
      CloseCompiler();
    }
    EXPECT_TRUE(engine().stop_requested);
    EXPECT_EQ(open_compiler_window(), nullptr);
    flush_deletes();
  }
}

TEST_F(Members, EscapeLeavesTheWindowOpen) {
  window();
  engine().stop_requested = false;
  // A plain QDialog is rejected by Escape. Here the key must do nothing, since closing the window
  // would also ask a running script to stop.
  QTest::keyClick(&window(), Qt::Key_Escape);
  EXPECT_FALSE(engine().stop_requested);
  EXPECT_NE(open_compiler_window(), nullptr);
}

TEST_F(Members, ClosingByTheTitleBarStopsARunningScript) {
  window();
  engine().stop_requested = false;
  window().close();
  // The engine is idle in this test, so the request is made on closing even when no script runs.
  EXPECT_TRUE(engine().stop_requested);
  EXPECT_EQ(open_compiler_window(), nullptr);
}

TEST_F(Members, ModalShowReturnsOnCloseCompilerFromAHandler) {
  bool was_modal = false;
  // Queued beforehand, because ShowCompilerModal() does not return until the window closes; the
  // lambda runs once the modal event loop has started.
  QTimer::singleShot(0, [&] {
    QWidget* shown = open_compiler_window();
    // Noted inside the handler, since the window is gone by the time ShowCompilerModal() returns.
    was_modal =
        shown != nullptr && shown->isVisible() && shown->windowModality() == Qt::ApplicationModal;
    CloseCompiler();
  });
  ModalWatchdog watchdog;
  ShowCompilerModal();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_TRUE(was_modal);
  EXPECT_EQ(open_compiler_window(), nullptr);
  EXPECT_TRUE(engine().stop_requested);
}

TEST_F(Members, ModalShowReturnsWhenTheUserCloses) {
  QTimer::singleShot(0, [] { open_compiler_window()->close(); });
  ModalWatchdog watchdog;
  ShowCompilerModal();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(open_compiler_window(), nullptr);
}

TEST_F(Members, ModalShowOfAModelessWindowMakesItModal) {
  ShowCompiler();
  QWidget* shown = open_compiler_window();
  bool same_and_modal = false;
  QTimer::singleShot(0, [&] {
    // Compared by address: the modeless window itself turns modal and is not replaced by a new
    // one.
    same_and_modal = open_compiler_window() == shown && shown->isVisible() &&
                     shown->windowModality() == Qt::ApplicationModal;
    CloseCompiler();
  });
  ModalWatchdog watchdog;
  ShowCompilerModal();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_TRUE(same_and_modal);
  EXPECT_EQ(open_compiler_window(), nullptr);
}

}  // namespace
}  // namespace tessivo::testing
