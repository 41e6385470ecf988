// Drives the thread's real compiler window for tests: a temporary working folder, a fixed
// clock, clicks on the named buttons and reads of the named controls.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "compiler_window/CompilerDialog.h"
#include "compiler_window/CompilerSession.h"
#include "compiler_window/CompilerWindow.h"
#include "base/Clock.h"
#include "base/ControlState.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace tessivo::testing {

// Answers the modal dialogs an action opens, one answer per dialog in the order they open; a
// dialog beyond the answers is accepted (a name prompt with its text, a question with Yes). A
// dialog still open after ten seconds is rejected, so that a fault fails a test instead of
// hanging it. What each dialog said is kept.
class Prompts {
 public:
  using Answer = std::function<void(QDialog&)>;

  // Accepts a name prompt with [name] in it.
  static Answer name(const QString& name) {
    return [name](QDialog& dialog) {
      auto& prompt = dynamic_cast<QInputDialog&>(dialog);
      prompt.setTextValue(name);
      prompt.accept();
    };
  }
  static Answer accept() {
    return [](QDialog& dialog) { accept_dialog(dialog); };
  }
  static Answer reject() {
    return [](QDialog& dialog) { dialog.reject(); };
  }
  static Answer button(QMessageBox::StandardButton which) {
    return [which](QDialog& dialog) { dynamic_cast<QMessageBox&>(dialog).button(which)->click(); };
  }

  // Runs [action], answering the dialogs it opens with [answers].
  void run(const std::function<void()>& action, std::deque<Answer> answers = {}) {
    answers_ = std::move(answers);
    QTimer watch;
    QElapsedTimer waited;
    waited.start();
    QPointer<QWidget> last;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible() || dialog == last) return;
      if (qobject_cast<QInputDialog*>(dialog) == nullptr &&
          qobject_cast<QMessageBox*>(dialog) == nullptr) {
        return;  // the compiler window itself, shown modally
      }
      if (waited.elapsed() > 10000) {
        dialog->reject();
        return;
      }
      last = dialog;
      seen_.push_back(text_of(*dialog));
      Answer answer = answers_.empty() ? accept() : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      answer(*dialog);
    });
    watch.start(5);
    action();
  }

  // The texts of the dialogs answered so far (a prompt's label, a question's text).
  const std::vector<QString>& seen() const { return seen_; }

 private:
  static void accept_dialog(QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      box->button(QMessageBox::Yes)->click();
    } else {
      dialog.accept();
    }
  }
  static QString text_of(QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) return box->text();
    if (auto* prompt = qobject_cast<QInputDialog*>(&dialog)) return prompt->labelText();
    return dialog.windowTitle();
  }

  std::deque<Answer> answers_;
  std::vector<QString> seen_;
};

// 15:07:09 on Tuesday 30 January 2024.
inline QDateTime tuesday_afternoon() { return QDateTime(QDate(2024, 1, 30), QTime(15, 7, 9)); }

class WindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    // Rows of one table test share the folder; each starts from an empty one.
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      std::filesystem::remove_all(entry.path());
    }
    QLocale::setDefault(QLocale::c());
    ControlState& state = control_state();
    state.working_folder = folder_.path().toStdString();
    state.engine.source_line_count = 0;
    state.engine.engine_idle = true;
    state.engine.stop_requested = false;
    set_compiler_window_clock(&clock_);
  }

  void TearDown() override {
    CloseCompiler();
    flush_deletes();
    set_compiler_window_clock(nullptr);
    ControlState& state = control_state();
    state.working_folder.clear();
    state.engine.engine_idle = true;
    state.engine.stop_requested = false;
  }

  static void flush_deletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::string folder() const { return folder_.path().toStdString(); }
  std::string path_of(const std::string& name) const { return folder() + "/" + name; }

  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_of(name), std::ios::binary) << bytes;
  }
  std::string read_file(const std::string& name) const {
    std::ifstream in(path_of(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path_of(name)); }

  // Shows the window (ShowCompiler) and returns it.
  CompilerDialog& window() {
    if (open_compiler_window() == nullptr) ShowCompiler();
    auto* dialog = static_cast<CompilerDialog*>(open_compiler_window());
    EXPECT_NE(dialog, nullptr);
    return *dialog;
  }

  template <typename T>
  T* control(const char* name) {
    T* found = window().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  void click(const char* button) {
    QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton);
  }
  void load() { click("Command3"); }
  // SAVE, accepting the name it asks for when nothing is selected (the invented one) and a
  // question whether to replace a file.
  void save(std::deque<Prompts::Answer> answers = {}) {
    prompts_.run([this] { click("Command4"); }, std::move(answers));
  }
  // DELETE, answering its question with Yes unless told otherwise.
  void remove(std::deque<Prompts::Answer> answers = {}) {
    prompts_.run([this] { click("Command5"); }, std::move(answers));
  }
  void compile() { click("Command1"); }
  bool compile_enabled() { return control<QPushButton>("Command1")->isEnabled(); }

  // Puts [text] in the editor as typing would (LF line breaks, as the widget holds them).
  void type_text(const QString& text) { control<QPlainTextEdit>("Text1")->setPlainText(text); }
  QString editor_text() { return control<QPlainTextEdit>("Text1")->toPlainText(); }
  QString current_file() { return control<QLineEdit>("Text4")->text(); }
  // The output box as the session holds it, every line ending in CR LF.
  QString output() { return window().session().output(); }
  QString output_shown() { return control<QPlainTextEdit>("Text2")->toPlainText(); }

  QStringList listed_files() {
    QStringList names;
    QListWidget* list = control<QListWidget>("File1");
    for (int row = 0; row < list->count(); ++row) names << list->item(row)->text();
    return names;
  }
  void select(const std::string& name) {
    QListWidget* list = control<QListWidget>("File1");
    const auto found = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty()) << name;
    list->setCurrentItem(found.front());
  }
  void refresh_and_select(const std::string& name) {
    window().refresh_file_list();
    select(name);
  }
  void select_none() { control<QListWidget>("File1")->clearSelection(); }

  ScriptEngineState& engine() { return control_state().engine; }

  QTemporaryDir folder_;
  FixedClock clock_{tuesday_afternoon()};
  Prompts prompts_;
};

}  // namespace tessivo::testing
