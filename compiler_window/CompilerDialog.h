// The "Script Compiler & Debugger" dialog: its controls, each with its fixed object name (Command1,
// Text2, File1, ...), wired to a CompilerSession that does the work.
#pragma once

#include <QDialog>
#include <string>

#include "compiler_window/CompilerSession.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace tessivo {

struct ControlState;

inline constexpr int kCompilerWindowWidth = 500;
inline constexpr int kCompilerWindowHeight = 450;

class CompilerDialog : public QDialog {
 public:
  // Loads the window: the file list of [state]'s working folder, the editor's tooltip, the
  // examples list. The closing step runs when the dialog finishes.
  explicit CompilerDialog(ControlState& state);

  CompilerSession& session() { return session_; }
  // The name selected in the file list, empty when none is.
  std::string selected_file() const;
  // Lists the folder's script files again, keeping the selection where the file still exists.
  void refresh_file_list();

 protected:
  // Escape does not close the window: that would drop the editor's text and stop a running
  // script on a stray key.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build_controls();
  void on_load();
  void on_save();
  void on_delete();
  void on_compile();
  void on_editor_changed();
  void on_selection_changed();
  // Shows the session's editor text, output and COMPILE state.
  void show_session();

  ControlState& state_;
  CompilerSession session_;
  bool showing_session_ = false;

  QPushButton* load_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* compile_ = nullptr;
  QLabel* current_file_label_ = nullptr;
  QLineEdit* current_file_ = nullptr;
  QListWidget* files_ = nullptr;
  QComboBox* examples_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  QPlainTextEdit* output_ = nullptr;
};

}  // namespace tessivo
