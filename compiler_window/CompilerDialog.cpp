/*
 * Builds a fixed-size Qt dialog around a script session and a debugger, and keeps the widgets in
 * step with both. User actions go to the session, then show_session() copies its text, listing and
 * diagnostics back into the widgets, with showing_session_ raised so that the copy is not taken
 * for typing. A run passes through on_run_or_step(), schedule_start(), attempt_start() and
 * start_run(), which compiles, calls the debugger's blocking run() and reports the result in
 * show_run_end(). While run() works, the callbacks set in build_debugger() fill the frames pane
 * and move the listing's marks. The window may be destroyed during that call, so the debugger is
 * held by shared_ptr and window code after it first checks a QPointer.
 */
#include "compiler_window/CompilerDialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileSystemWatcher>
#include <QFont>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include "base/Clock.h"
#include "base/ControlState.h"
#include "base/QuietPoint.h"
#include "base/Waits.h"
#include "compiler_window/CompilerTexts.h"
#include "compiler_window/ListingView.h"
#include "compiler_window/ScriptEditor.h"
#include "compiler_window/ScriptFiles.h"
#include "protocol/PololuFrames.h"

namespace tessivo {
namespace {

constexpr int kFileListRows = 5;
constexpr int kDebuggerWidth = 410;
// How often a run that waits for a quiet point looks again, and how often the debugger's
// buttons follow runs started elsewhere.
constexpr int kStartRetryMs = 10;
constexpr int kDebugRefreshMs = 150;
// Counts lines of text, not exchanges: a command with a reply takes two lines, and statements and
// pauses take lines too. Past the limit the text widget drops lines from the top.
constexpr int kFramesKept = 5000;

QFont bold_sans_font() {
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setBold(true);
  return font;
}

QFont small_serif_font() {
  QFont font(QStringLiteral("Serif"));
  font.setStyleHint(QFont::Serif);
  font.setPointSize(8);
  return font;
}

QPushButton* make_button(QWidget* parent, const char* object_name, const char* text) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(object_name));
  button->setFont(bold_sans_font());
  // No button answers the Enter key on its own: every action is an explicit click.
  button->setAutoDefault(false);
  // Measured after the bold font is set, since a plain font would give too small a width. The
  // width is then fixed, so a caption changed later must already fit, which is why
  // build_debugger() widens the Run button again.
  button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 18);
  return button;
}

// Passes the length along, so a zero byte inside the string does not cut it short; each byte
// becomes exactly one character.
QString latin1(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// For file names, which are kept in the system's 8-bit encoding, unlike the Latin-1 script texts
// above.
QString local_name(const std::string& name) { return QString::fromLocal8Bit(name.c_str()); }

// The frames pane's lines for one Maestro command.
QStringList exchange_lines(const MaestroExchange& e) {
  const QString what = latin1(e.what);
  QStringList lines;
  // The missing frame is tested before the closed port, so a value that does not fit is reported
  // as such even while the port is closed.
  if (!e.frame) {
    lines << QStringLiteral("   (a value does not fit the frame: nothing sent)  ") + what;
  } else if (!e.port_open) {
    lines << QStringLiteral("   (the port is closed: nothing sent)  ") + what;
  } else {
    lines << QStringLiteral("   \u2192 %1   %2").arg(latin1(protocol::hex_bytes(*e.frame)), what);
  }
  // A reply line appears only when a frame really went out. A command that expects a reply thus
  // gives two lines, the bytes sent and then either the bytes read with their value or "no reply";
  // one that expects none gives a single line.
  if (e.expects_reply && e.frame && e.port_open) {
    if (e.reply) {
      lines << QStringLiteral("   \u2190 %1   %2")
                   .arg(latin1(protocol::hex_bytes(*e.reply)))
                   .arg(e.value);
    } else {
      lines << QStringLiteral("   \u2190 no reply");
    }
  }
  return lines;
}

QString timing_name(const ControlState& state) {
  return state.timing == TimingMode::Fast ? QStringLiteral("fast timing")
                                          : QStringLiteral("compatible timing");
}

}  // namespace

// The session and the debugger work on the same state, held here by reference, so it must outlive
// the window. The widgets have to exist before refresh_file_list() and show_session() fill them,
// hence build_controls() comes first.
CompilerDialog::CompilerDialog(ControlState& state)
    : QDialog(nullptr),
      state_(state),
      session_(state),
      debugger_(std::make_shared<ScriptDebugger>(state)) {
  setObjectName(QStringLiteral("Dialog16"));
  setWindowTitle(QString::fromLatin1(kCompilerCaption));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  // A helper window: closing it must not end a host that has no other window open.
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(kCompilerWindowWidth, kCompilerWindowHeight);
  build_controls();
  refresh_file_list();
  // Qt emits finished when the dialog is closed, accepted or rejected, but not when it is only
  // hidden or is deleted while open; this call follows the same rule.
  connect(this, &QDialog::finished, this, [this] { session_.close(); });
  show_session();
  update_debug_controls();
}

// The QPointers in the callbacks turn null only in the base class destructors, after this body, so
// the callbacks are dropped here first. The debugger itself may live on, as start_run() holds a
// second shared_ptr while a run is under way.
CompilerDialog::~CompilerDialog() {
  // A run may outlive the window by a few steps (it ends at its next statement): it no longer
  // reaches the window's controls.
  debugger_->view = {};
}

// Creates the left column, then has build_debugger() create the right side, and connects the
// signals last. Widgets made here get the dialog as parent and layouts are owned by the layout
// they are added to, so nothing needs to be deleted by hand.
void CompilerDialog::build_controls() {
  load_ = make_button(this, "Command3", kLoadText);
  save_ = make_button(this, "Command4", kSaveText);
  delete_ = make_button(this, "Command5", kDeleteText);
  compile_ = make_button(this, "Command1", kCompileText);

  current_file_label_ = new QLabel(QString::fromLatin1(kCurrentFileText), this);
  current_file_label_->setObjectName(QStringLiteral("Label3"));
  current_file_label_->setFont(bold_sans_font());

  current_file_ = new QLineEdit(this);
  current_file_->setObjectName(QStringLiteral("Text4"));
  current_file_->setReadOnly(true);
  current_file_->setAlignment(Qt::AlignCenter);
  current_file_->setStyleSheet(QStringLiteral("QLineEdit { color: yellow; background: blue; }"));

  files_ = new QListWidget(this);
  files_->setObjectName(QStringLiteral("File1"));
  files_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Height of five text rows, both frame edges and 4 pixels of slack. With 16-pixel rows and a
  // 1-pixel frame that gives 80 + 2 + 4 = 86.
  files_->setFixedHeight(files_->fontMetrics().height() * kFileListRows + 2 * files_->frameWidth() +
                         4);

  examples_ = new QComboBox(this);
  examples_->setObjectName(QStringLiteral("Combo1"));
  for (const char* example : statement_examples()) examples_->addItem(QString::fromLatin1(example));
  examples_->setCurrentIndex(0);
  examples_->setToolTip(QStringLiteral("Choose a statement to put it in the editor at the cursor"));

  editor_ = new ScriptEditor(this);
  editor_->setObjectName(QStringLiteral("Text1"));
  editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: blue; }"));
  editor_->setToolTip(QString::fromStdString(command_summary()));

  problems_ = new QListWidget(this);
  problems_->setObjectName(QStringLiteral("Diagnostics"));
  problems_->setSelectionMode(QAbstractItemView::SingleSelection);
  problems_->setToolTip(QStringLiteral("What the compile met; click one to go to its line"));
  problems_->setFixedHeight(problems_->fontMetrics().height() * 3 + 2 * problems_->frameWidth() +
                            6);
  // Stays hidden until show_diagnostics() has something to list; a hidden widget takes no room in
  // the layout, so the editor and the listing share the height.
  problems_->hide();

  output_ = new ListingView(this);
  output_->setObjectName(QStringLiteral("Text2"));
  output_->setReadOnly(true);
  output_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  output_->setFont(small_serif_font());
  output_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: #000080; }"));
  output_->on_line_clicked = [this](int line) { toggle_breakpoint(line); };

  auto* top = new QHBoxLayout;
  top->setSpacing(4);
  for (QWidget* widget : {static_cast<QWidget*>(load_), static_cast<QWidget*>(save_),
                          static_cast<QWidget*>(delete_), static_cast<QWidget*>(compile_)}) {
    top->addWidget(widget);
  }
  top->addSpacing(8);
  top->addWidget(current_file_label_);
  top->addWidget(current_file_, 1);

  // Each pane says what it holds.
  const auto pane_label = [this](const QString& text, const char* name, QWidget* buddy) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QLatin1String(name));
    label->setBuddy(buddy);
    label->setStyleSheet(QStringLiteral("QLabel { color: #444; }"));
    return label;
  };
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  column->addLayout(top);
  column->addWidget(
      pane_label(QStringLiteral("Script files in the working folder (select one, then "
                                "LOAD, DELETE or COMPILE)"),
                 "FilesLabel", files_));
  column->addWidget(files_);
  column->addWidget(
      pane_label(QStringLiteral("Insert a statement at the cursor:"), "ExamplesLabel", examples_));
  column->addWidget(examples_);
  column->addWidget(pane_label(QStringLiteral("Script text (SAVE writes it to the current file)"),
                               "EditorLabel", editor_));
  column->addWidget(editor_, 4);
  column->addWidget(problems_);
  column->addWidget(pane_label(QStringLiteral("Compiler listing (click a line for a breakpoint)"),
                               "ListingLabel", output_));
  column->addWidget(output_, 5);

  // The list follows the folder: files another program (or the web panel) adds, renames or
  // removes show at once.
  auto* watcher = new QFileSystemWatcher(this);
  // With no working folder there is nothing to watch, and the list is then read again only after
  // this window's own SAVE and DELETE or an outside call of refresh_file_list().
  if (!state_.working_folder.empty())
    watcher->addPath(QString::fromLocal8Bit(state_.working_folder.c_str()));
  connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { refresh_file_list(); });

  auto* sides = new QHBoxLayout(this);
  sides->setContentsMargins(6, 6, 6, 6);
  sides->setSpacing(8);
  sides->addLayout(column, 1);
  build_debugger();
  // build_debugger() keeps no field for its box, so it is found by object name. The string must
  // match the one set there, or the layout would be handed a null widget.
  auto* debugger = findChild<QGroupBox*>(QStringLiteral("Debugger"));
  sides->addWidget(debugger);

  connect(load_, &QPushButton::clicked, this, [this] { on_load(); });
  connect(save_, &QPushButton::clicked, this, [this] { on_save(); });
  connect(delete_, &QPushButton::clicked, this, [this] { on_delete(); });
  connect(compile_, &QPushButton::clicked, this, [this] { on_compile(); });
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { on_editor_changed(); });
  connect(files_, &QListWidget::itemSelectionChanged, this, [this] { on_selection_changed(); });
  // The two roles hold the line and column that show_diagnostics() stored in the item; both places
  // must agree on which role is which.
  connect(problems_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    editor_->go_to(item->data(Qt::UserRole).toInt(), item->data(Qt::UserRole + 1).toInt());
  });
  // activated comes only from a user's choice, and also when the entry already shown is chosen
  // again. So the same example can be inserted twice in a row, and the setCurrentIndex(0) above
  // inserts nothing.
  connect(examples_, &QComboBox::activated, this, [this](int index) { on_example_chosen(index); });
}

void CompilerDialog::build_debugger() {
  auto* box = new QGroupBox(QStringLiteral("Debugger"), this);
  box->setObjectName(QStringLiteral("Debugger"));
  box->setFixedWidth(kDebuggerWidth);

  run_ = make_button(box, "RunButton", "Run");
  // Sized for the longer of its two captions: update_debug_controls() switches the text between
  // Run and Continue, and the width does not follow.
  run_->setFixedWidth(run_->fontMetrics().horizontalAdvance(QStringLiteral("Continue")) + 18);
  step_ = make_button(box, "StepButton", "Step");
  stop_ = make_button(box, "StopButton", "Stop");
  run_->setToolTip(
      QStringLiteral("Compile the saved script and run it against the Maestro, "
                     "pausing at breakpoints"));
  step_->setToolTip(QStringLiteral("Run one statement, then pause before the next"));
  stop_->setToolTip(QStringLiteral("Stop the running script before its next statement"));

  run_state_ = new QLabel(box);
  run_state_->setObjectName(QStringLiteral("RunState"));
  run_state_->setTextFormat(Qt::PlainText);  // statement texts may look like markup
  run_state_->setWordWrap(true);
  // Room for two wrapped lines from the start, so a longer statement text does not push the panes
  // below it down.
  run_state_->setMinimumHeight(run_state_->fontMetrics().height() * 2 + 4);

  auto* hint = new QLabel(
      QStringLiteral("Click a statement of the listing to set or clear a breakpoint."), box);
  hint->setWordWrap(true);
  QFont small = hint->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  hint->setFont(small);
  hint->setStyleSheet(QStringLiteral("color: #555;"));

  auto* frames_label = new QLabel(QStringLiteral("Frames sent and replies read"), box);
  frames_label->setFont(bold_sans_font());
  frames_ = new QPlainTextEdit(box);
  frames_->setObjectName(QStringLiteral("Frames"));
  frames_->setReadOnly(true);
  frames_->setLineWrapMode(QPlainTextEdit::NoWrap);
  frames_->setMaximumBlockCount(kFramesKept);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(fixed.pointSizeF() * 0.9);
  frames_->setFont(fixed);
  frames_->setPlaceholderText(
      QStringLiteral("A run shows each statement here, with the frame "
                     "of every Maestro command and its reply."));

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(4);
  buttons->addWidget(run_);
  buttons->addWidget(step_);
  buttons->addWidget(stop_);
  buttons->addStretch(1);

  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(5);
  layout->addLayout(buttons);
  layout->addWidget(run_state_);
  layout->addWidget(hint);
  layout->addWidget(frames_label);
  layout->addWidget(frames_, 1);

  connect(run_, &QPushButton::clicked, this, [this] { on_run_or_step(ScriptDebugger::Pace::Run); });
  connect(step_, &QPushButton::clicked, this,
          [this] { on_run_or_step(ScriptDebugger::Pace::Step); });
  connect(stop_, &QPushButton::clicked, this, [this] { on_stop(); });

  // What a run shows. A run can outlive the window by a step, so each looks whether it is there.
  const QPointer<CompilerDialog> self(this);
  ScriptDebugger::View& view = debugger_->view;
  // Notes where the run is before anything is drawn: show_marks() finds the listing line from
  // current_index_, the pause message reuses current_text_, and show_run_end() names the index.
  // Index 3 with the description "X" shows as "Running: 3. X".
  view.statement = [self](int16_t index, const std::string& description) {
    if (!self) return;
    self->current_index_ = index;
    const QString text = QString::number(index) + QStringLiteral(". ") + latin1(description);
    self->current_text_ = text;
    self->add_frame_line(text);
    self->run_state_->setText(QStringLiteral("Running: ") + text);
    self->show_marks();
  };
  // What counts is whether the statement has a breakpoint at this moment, not how the run got
  // there. With a breakpoint on 4, stepping from 3 to 4 also reads "paused at a breakpoint".
  view.paused = [self](int16_t index) {
    if (!self) return;
    const bool breakpoint = self->debugger_->breakpoints().count(index) != 0;
    self->add_frame_line(breakpoint ? QStringLiteral("   \u2016 paused at a breakpoint")
                                    : QStringLiteral("   \u2016 paused"));
    self->run_state_->setText(QStringLiteral("Paused before ") + self->current_text_);
    self->show_marks();
    self->update_debug_controls();
  };
  view.resumed = [self] {
    if (!self) return;
    self->show_marks();
    self->update_debug_controls();
  };
  view.exchange = [self](const MaestroExchange& exchange) {
    if (!self) return;
    for (const QString& line : exchange_lines(exchange)) self->add_frame_line(line);
  };
  view.wait = [self](int32_t ms) {
    if (self) self->add_frame_line(QStringLiteral("   \u2026 wait %1 ms").arg(ms));
  };

  debug_refresh_ = new QTimer(this);
  connect(debug_refresh_, &QTimer::timeout, this, [this] { update_debug_controls(); });
  debug_refresh_->start(kDebugRefreshMs);
}

std::string CompilerDialog::selected_file() const {
  const QList<QListWidgetItem*> selected = files_->selectedItems();
  if (selected.isEmpty()) return std::string();
  // Turns the shown name back into the 8-bit encoding that list_script_files() delivered it in,
  // since the session and the file calls take names as bytes.
  return selected.front()->text().toLocal8Bit().toStdString();
}

void CompilerDialog::refresh_file_list() {
  const QString keep = QString::fromLocal8Bit(selected_file().c_str());
  // Clearing and reselecting would otherwise emit itemSelectionChanged, and on_selection_changed()
  // would blank the current file field and fill it again on each refresh.
  const QSignalBlocker blocker(files_);
  files_->clear();
  for (const std::string& name : list_script_files(state_.working_folder)) {
    files_->addItem(QString::fromLocal8Bit(name.c_str()));
  }
  if (keep.isEmpty()) return;
  const QList<QListWidgetItem*> found = files_->findItems(keep, Qt::MatchExactly);
  if (!found.isEmpty()) files_->setCurrentItem(found.front());
}

// The selection may be empty; the name is passed on as it is, and show_session() then displays
// whatever state the session is in afterwards.
void CompilerDialog::on_load() {
  session_.load(selected_file());
  show_session();
}

// Asks until a name is acceptable or the prompt is cancelled. A faulty name comes back as the
// starting text with the reason above it, and a No to replacing an existing file asks again too.
// The first proposal is made from the window clock's local time.
std::string CompilerDialog::ask_new_name() {
  QString name = QString::fromStdString(new_script_name(compiler_window_clock().local_now()));
  QString fault;
  for (;;) {
    QInputDialog prompt(this);
    prompt.setObjectName(QStringLiteral("ScriptNamePrompt"));
    prompt.setWindowTitle(QStringLiteral("Save the script"));
    prompt.setInputMode(QInputDialog::TextInput);
    prompt.setLabelText(
        (fault.isEmpty() ? QString() : fault + QStringLiteral("\n\n")) +
        QStringLiteral("Name of the new script file in the working folder (.ext is added):"));
    prompt.setTextValue(name);
    if (prompt.exec() != QDialog::Accepted) return {};
    name = prompt.textValue();
    const std::string typed = name.toLocal8Bit().toStdString();
    const std::string why = script_name_fault(typed);
    if (!why.empty()) {
      // Both texts go in with one arg() call, so a typed name such as a%2 is shown as typed
      // instead of having its %2 replaced by the reason.
      fault = QStringLiteral("\"%1\" cannot be saved: %2.").arg(name, QString::fromStdString(why));
      continue;
    }
    const std::string file = with_script_extension(typed);
    // The test uses the name with its extension, because that is the file which will be written;
    // testing the name as typed could miss an existing script.
    if (QFile::exists(QString::fromLocal8Bit(working_path(state_.working_folder, file).c_str()))) {
      const auto answer = QMessageBox::question(
          this, QStringLiteral("Save the script"),
          QStringLiteral("%1 exists already. Replace it?").arg(local_name(file)),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (answer != QMessageBox::Yes) continue;
    }
    return file;
  }
}

// A selected file is overwritten without a question; only a name typed in ask_new_name() is
// checked against existing files. Cancelling the prompt leaves session, folder and widgets as they
// were.
void CompilerDialog::on_save() {
  std::string name = selected_file();
  if (name.empty()) {
    name = ask_new_name();
    if (name.empty()) return;
  }
  const QString typed = editor_->toPlainText();
  int outside = 0;
  // Counts UTF-16 units above 0xff, so a character stored as a surrogate pair counts as two. The
  // editor is read before show_session(), which may replace its text with the session's.
  for (const QChar c : typed) outside += c.unicode() > 0xff ? 1 : 0;
  // The text is not passed along: the session already has it from on_editor_changed(), which hands
  // it over on each change the user makes.
  if (session_.save(name)) {
    refresh_file_list();
    if (outside > 0) {
      session_.append_line(
          QStringLiteral("%1 character(s) outside Latin-1 were saved as \"?\"").arg(outside));
    }
  }
  show_session();
}

void CompilerDialog::on_delete() {
  const std::string selected = selected_file();
  if (selected.empty()) return;
  const auto answer =
      QMessageBox::question(this, QStringLiteral("Delete the script"),
                            QStringLiteral("Delete the script file %1?").arg(local_name(selected)),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  if (session_.remove(selected)) {
    refresh_file_list();
    // refresh_file_list() blocks the list's signals, so on_selection_changed() does not run for
    // the vanished selection and the name has to be cleared here.
    current_file_->clear();
  }
  show_session();
}

void CompilerDialog::on_compile() {
  session_.compile();
  after_compile();
}

// Carries the breakpoints over to the new statement numbers. show_session() must come first, as
// the texts compared below are read from the listing it has just put into output_. If the line of
// statement 2 had a breakpoint and an unchanged line now belongs to statement 3, the set becomes
// {3}; a line that no longer occurs loses its breakpoint. Statements whose lines read exactly
// alike all match the same text.
void CompilerDialog::after_compile() {
  show_session();
  // Breakpoints stay on the statements whose listing lines read as before.
  std::set<int16_t>& breakpoints = debugger_->breakpoints();
  breakpoints.clear();
  std::set<std::string> kept;
  // Statements count from 1, and a negative line number marks the end of the program.
  for (int16_t index = 1; session_.statement_line(index) >= 0; ++index) {
    const QString text =
        output_->document()->findBlockByNumber(session_.statement_line(index)).text();
    const std::string key = text.toStdString();
    if (breakpoint_texts_.count(key) != 0) {
      breakpoints.insert(index);
      kept.insert(key);
    }
  }
  if (!session_.holds_compiled_program()) kept = breakpoint_texts_;  // a failed compile keeps them
  breakpoint_texts_ = std::move(kept);
  current_index_ = 0;
  show_marks();
  update_debug_controls();
}

// Keeps two sets in step: the statement numbers the debugger stops at, and the line texts from
// which after_compile() finds the statements again. Updating only the first would lose the
// breakpoint at the next compile.
bool CompilerDialog::toggle_breakpoint(int line) {
  const int16_t index = session_.statement_at_line(line);
  if (index == 0 || !session_.holds_compiled_program()) return false;
  const std::string key = output_->document()->findBlockByNumber(line).text().toStdString();
  std::set<int16_t>& breakpoints = debugger_->breakpoints();
  // erase() returns how many entries it removed: 1 means the breakpoint was set and is now
  // cleared, 0 that it was not there and must be added.
  if (breakpoints.erase(index) != 0) {
    breakpoint_texts_.erase(key);
  } else {
    breakpoints.insert(index);
    breakpoint_texts_.insert(key);
  }
  show_marks();
  return true;
}

int CompilerDialog::current_listing_line() const { return output_->current_line(); }

std::set<int> CompilerDialog::breakpoint_listing_lines() const {
  return output_->breakpoint_lines();
}

// Rebuilds both kinds of marks from the debugger's present state instead of adjusting the old
// ones, so it can follow any change of breakpoints, position or pause.
void CompilerDialog::show_marks() {
  std::set<int> lines;
  for (const int16_t index : debugger_->breakpoints()) {
    const int line = session_.statement_line(index);
    if (line >= 0) lines.insert(line);
  }
  output_->set_breakpoint_lines(std::move(lines));
  // Without a run the line is -1, which takes the mark away whatever current_index_ still holds.
  const int current = debugger_->running() ? session_.statement_line(current_index_) : -1;
  output_->set_current_line(current, debugger_->paused());
}

void CompilerDialog::on_editor_changed() {
  if (showing_session_) return;
  // Read before edit(), which may drop the diagnostics. Comparing before and after limits the
  // redraw to the change that drops them, so the problem list is not rebuilt on each keystroke.
  const bool had_marks = !session_.diagnostics().empty();
  session_.edit(editor_bytes(editor_->toPlainText()));
  // The marks were for the compiled text: once it changes they would point at other lines.
  if (had_marks && session_.diagnostics().empty()) show_diagnostics();
  compile_->setEnabled(session_.compile_enabled());
  update_debug_controls();
}

void CompilerDialog::on_selection_changed() {
  current_file_->setText(QString::fromLocal8Bit(selected_file().c_str()));
}

void CompilerDialog::on_example_chosen(int index) {
  const QString example = examples_->itemText(index);
  if (example.isEmpty()) return;
  // The example becomes a line of its own where the cursor is.
  QTextCursor cursor = editor_->textCursor();
  // Groups removal and insertion into one undo step. The selection goes first, so the block tests
  // below look at the place where the text really lands.
  cursor.beginEditBlock();
  if (cursor.hasSelection()) cursor.removeSelectedText();
  // Line breaks are added only where needed. With the cursor between A and B of "AB", the example
  // X becomes "\nX\n" and gives the lines A, X and B; on an empty line X goes in alone.
  QString text = example;
  if (!cursor.atBlockStart()) text.prepend(QLatin1Char('\n'));
  if (!cursor.atBlockEnd()) text.append(QLatin1Char('\n'));
  cursor.insertText(text);
  // The cursor ends on the example's line, after its text.
  if (text.endsWith(QLatin1Char('\n'))) cursor.movePosition(QTextCursor::PreviousCharacter);
  cursor.endEditBlock();
  editor_->setTextCursor(cursor);
  editor_->setFocus();
}

void CompilerDialog::show_session() {
  // setPlainText() emits textChanged at once, and without the flag on_editor_changed() would feed
  // the session's own text back to it as an edit.
  showing_session_ = true;
  const QString editor_text = editor_widget_text(session_.editor_text());
  // Replaced only when different, since setPlainText() resets the cursor and the scroll position
  // and clears the undo history.
  if (editor_->toPlainText() != editor_text) editor_->setPlainText(editor_text);
  QString output = session_.output();
  // The widget gives its text back with plain line feeds, so an output with "\r\n" would never
  // compare equal and the listing would jump to its top on each call.
  output.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (output_->toPlainText() != output) output_->setPlainText(output);
  compile_->setEnabled(session_.compile_enabled());
  show_diagnostics();
  showing_session_ = false;
  if (run_ != nullptr) update_debug_controls();
}

void CompilerDialog::show_diagnostics() {
  std::vector<EditorMark> marks;
  problems_->clear();
  for (const ScriptDiagnostic& d : session_.diagnostics()) {
    const bool error = d.severity == DiagnosticSeverity::Error;
    marks.push_back({d.line, d.column, d.end_column, error, latin1(d.reason)});
    auto* item = new QListWidgetItem(QStringLiteral("%1:%2: %3: %4")
                                         .arg(d.line)
                                         .arg(d.column)
                                         .arg(error ? QStringLiteral("error")
                                                    : QStringLiteral("warning"))
                                         .arg(latin1(d.reason)),
                                     problems_);
    item->setForeground(error ? QColor(0xC6, 0x28, 0x28) : QColor(0x9A, 0x5B, 0x00));
    item->setData(Qt::UserRole, d.line);
    item->setData(Qt::UserRole + 1, d.column);
    item->setToolTip(latin1(d.text));
  }
  editor_->set_marks(std::move(marks));
  // With no diagnostics the editor has just been given an empty set of marks, and the list gives
  // up its space.
  problems_->setVisible(problems_->count() > 0);
}

// A pause is looked at first: the click then continues the present run at the chosen pace instead
// of starting another. While a start is waiting further clicks are ignored, so the pace of the
// first one holds.
void CompilerDialog::on_run_or_step(ScriptDebugger::Pace pace) {
  if (debugger_->paused()) {
    debugger_->resume(pace);
    return;
  }
  if (debugger_->running() || start_waiting_) return;
  start_waiting_ = true;
  waiting_pace_ = pace;
  run_state_->setText(QStringLiteral("Starting..."));
  update_debug_controls();
  schedule_start(0);
}

void CompilerDialog::schedule_start(int delay_ms) {
  // The run starts from the event loop, never inside the click: the window may close while it
  // runs, and nothing of the window may then be under way below it.
  const QPointer<CompilerDialog> self(this);
  // The timer's context is the application, not the window, so it still fires after the window is
  // gone; the check of self is what ends it there.
  QTimer::singleShot(delay_ms, QCoreApplication::instance(), [self] {
    if (self) self->attempt_start();
  });
}

void CompilerDialog::attempt_start() {
  // on_stop() withdraws a start by clearing the flag, and the timer then finds nothing to do.
  // After Stop and a quick new Run two timers can be pending; the first to find a quiet point
  // clears the flag and the other returns here.
  if (!start_waiting_) return;
  // Never inside an exchange that a client's request or a host call has under way.
  if (!QuietPoint::here()) return schedule_start(kStartRetryMs);
  // Cleared before the run, because start_run() returns only when the run has ended. Until then
  // clicks and the refresh timer would take it for a start that is still waiting.
  start_waiting_ = false;
  start_run(waiting_pace_);  // the window may be gone when this returns
}

void CompilerDialog::start_run(ScriptDebugger::Pace pace) {
  ScriptEngineState& engine = state_.engine;
  // Looked at again although the button was enabled, as another script may have started while this
  // one waited for a quiet point.
  if (!engine.engine_idle) {
    session_.append_line(QStringLiteral("A script is running; the window's run did not start."));
    show_session();
    update_debug_controls();
    return;
  }
  if (!compiler_maestro()) {
    run_state_->setText(
        QStringLiteral("Runs need the control's Maestro access, which this host "
                       "does not give the window."));
    return;
  }
  // Compiled afresh as a run request compiles its file, for the device of channel 0: the loop
  // limit and the device start anew.
  session_.compile(state_.channel_table[0].Dev);
  // Must come before run(): it moves the breakpoints to the fresh program's statement numbers and
  // shows any errors.
  after_compile();
  if (!engine.compile_ok) {
    run_state_->setText(QStringLiteral("The script did not compile: nothing ran."));
    return;
  }
  frames_->appendPlainText(QString());
  add_frame_line(
      QStringLiteral("\u25B6 %1 on device %2 (%3)")
          .arg(pace == ScriptDebugger::Pace::Run ? QStringLiteral("Run") : QStringLiteral("Step"))
          .arg(engine.script_device)
          .arg(timing_name(state_)));
  current_index_ = 0;
  const QPointer<CompilerDialog> self(this);
  // The run's state outlives the window if it closes meanwhile.
  const std::shared_ptr<ScriptDebugger> debugger = debugger_;
  update_debug_controls();
  std::string failure;
  const ScriptDebugger::Outcome outcome = debugger->run(pace, &failure);
  // From here on only the local copies may be used until self is known to be there; outcome and
  // failure are locals for that reason, and touching a member of a destroyed window would read
  // freed memory.
  if (!self) return;
  show_run_end(outcome, failure);
}

void CompilerDialog::show_run_end(ScriptDebugger::Outcome outcome, const std::string& failure) {
  // start_run() sets the index to 0, so 0 means that no statement was reached and the place is
  // left out. A run stopped at statement 7 reads "Stopped at statement 7.", one stopped before the
  // first just "Stopped."
  const QString at =
      current_index_ > 0 ? QStringLiteral(" at statement %1").arg(current_index_) : QString();
  QString text;
  switch (outcome) {
    case ScriptDebugger::Outcome::Finished:
      text = QStringLiteral("Finished.");
      break;
    case ScriptDebugger::Outcome::Stopped:
      text = QStringLiteral("Stopped") + at + QStringLiteral(".");
      break;
    case ScriptDebugger::Outcome::Refused:
      text = QStringLiteral("A script is running; the window's run did not start.");
      break;
    case ScriptDebugger::Outcome::NotCompiled:
      text = QStringLiteral("The script did not compile: nothing ran.");
      break;
    case ScriptDebugger::Outcome::Unavailable:
      text = QStringLiteral("Runs need the control's Maestro access.");
      break;
    case ScriptDebugger::Outcome::Failed:
      text = QStringLiteral("The run failed") + at + QStringLiteral(": ") +
             QString::fromLocal8Bit(failure.c_str());
      break;
  }
  add_frame_line(QStringLiteral("\u25A0 ") + text);
  run_state_->setText(text);
  // Reset only after the text above has used the index, so the next result does not name this
  // run's statement.
  current_index_ = 0;
  show_marks();
  update_debug_controls();
}

void CompilerDialog::on_stop() {
  if (start_waiting_) {
    start_waiting_ = false;
    run_state_->setText(QStringLiteral("Not started."));
  }
  debugger_->stop();
  update_debug_controls();
}

// Derives the buttons from the present state alone, so the timer may call it at any time. For a
// script started elsewhere, idle and paused are false: Run and Step go grey and Stop is enabled.
// At a pause Run and Step are enabled, with Run reading Continue. While a start waits, only Stop
// is enabled.
void CompilerDialog::update_debug_controls() {
  const bool idle = state_.engine.engine_idle;
  const bool paused = debugger_->paused();
  const bool can_start =
      idle && !start_waiting_ && compiler_maestro() != nullptr && session_.compile_enabled();
  run_->setEnabled(paused || can_start);
  step_->setEnabled(paused || can_start);
  run_->setText(paused ? QStringLiteral("Continue") : QStringLiteral("Run"));
  stop_->setEnabled(!idle || start_waiting_);
  // Fills the label only while it is empty; otherwise the refresh every 150 ms would wipe out a
  // result such as "Finished."
  if (idle && !debugger_->running() && !start_waiting_ && run_state_->text().isEmpty()) {
    run_state_->setText(compiler_maestro() ? QStringLiteral("Idle.")
                                           : QStringLiteral("Runs need the control's Maestro "
                                                            "access, which this host does not "
                                                            "give the window."));
  }
}

void CompilerDialog::add_frame_line(const QString& line) { frames_->appendPlainText(line); }

void CompilerDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // QDialog would answer Escape with reject(), which closes the window. Accepting the event also
    // keeps it from travelling on to a parent widget.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace tessivo
