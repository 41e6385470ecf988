// The "Script Compiler & Debugger" dialog: its controls, each with its fixed object name (Command1,
// Text2, File1, ...), wired to a CompilerSession that does the work, and the debugger beside
// them: Run, Step and Stop, breakpoints on the listing and the pane of frames a run sends.
#pragma once

#include <QDialog>
#include <memory>
#include <set>
#include <string>

#include "compiler_window/CompilerSession.h"
#include "compiler_window/ScriptDebugger.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace tessivo {

class ListingView;
class ScriptEditor;
struct ControlState;

inline constexpr int kCompilerWindowWidth = 980;
inline constexpr int kCompilerWindowHeight = 560;

class CompilerDialog : public QDialog {
 public:
  // Loads the window: the file list of [state]'s working folder, the editor's tooltip, the
  // examples list. The closing step runs when the dialog finishes.
  explicit CompilerDialog(ControlState& state);
  ~CompilerDialog() override;

  CompilerSession& session() { return session_; }
  ScriptDebugger& debugger() { return *debugger_; }
  // The name selected in the file list, empty when none is.
  std::string selected_file() const;
  // Lists the folder's script files again, keeping the selection where the file still exists.
  void refresh_file_list();

  // The listing line a run is at (-1: none) and the listing lines with a breakpoint.
  int current_listing_line() const;
  std::set<int> breakpoint_listing_lines() const;
  // Sets or clears the breakpoint of the statement listed on output line [line]; false when the
  // line lists no statement of the compiled program.
  bool toggle_breakpoint(int line);

 protected:
  // Escape does not close the window: that would drop the editor's text and stop a running
  // script on a stray key.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build_controls();
  void build_debugger();
  void on_load();
  void on_save();
  void on_delete();
  void on_compile();
  void on_editor_changed();
  void on_selection_changed();
  void on_example_chosen(int index);
  // The name a SAVE with nothing selected writes, asked of the user; empty when cancelled.
  std::string ask_new_name();
  // Shows the session's editor text, output and COMPILE state.
  void show_session();
  // Marks the editor with the session's diagnostics and lists them.
  void show_diagnostics();

  // Run and Step: goes on from a pause, or starts a run once the thread is at a quiet point.
  void on_run_or_step(ScriptDebugger::Pace pace);
  void schedule_start(int delay_ms);
  void attempt_start();
  void start_run(ScriptDebugger::Pace pace);
  void on_stop();
  void after_compile();
  void show_run_end(ScriptDebugger::Outcome outcome, const std::string& failure);
  void show_marks();
  void update_debug_controls();
  void add_frame_line(const QString& line);

  ControlState& state_;
  CompilerSession session_;
  std::shared_ptr<ScriptDebugger> debugger_;
  bool showing_session_ = false;
  bool start_waiting_ = false;
  ScriptDebugger::Pace waiting_pace_ = ScriptDebugger::Pace::Run;
  int16_t current_index_ = 0;
  QString current_text_;  // "N. description" of the statement a run is at
  // The listing lines of the breakpoints, as text: a compile of the same program keeps them.
  std::set<std::string> breakpoint_texts_;

  QPushButton* load_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* compile_ = nullptr;
  QLabel* current_file_label_ = nullptr;
  QLineEdit* current_file_ = nullptr;
  QListWidget* files_ = nullptr;
  QComboBox* examples_ = nullptr;
  ScriptEditor* editor_ = nullptr;
  QListWidget* problems_ = nullptr;  // the last compile's diagnostics; a click goes to the line
  ListingView* output_ = nullptr;

  QPushButton* run_ = nullptr;
  QPushButton* step_ = nullptr;
  QPushButton* stop_ = nullptr;
  QLabel* run_state_ = nullptr;
  QPlainTextEdit* frames_ = nullptr;
  QTimer* debug_refresh_ = nullptr;
};

}  // namespace tessivo
