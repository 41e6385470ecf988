#include "compiler_window/CompilerWindow.h"

#include <QEventLoop>
#include <QPointer>

#include "compiler_window/CompilerDialog.h"
#include "base/ControlState.h"

namespace tessivo {
namespace {

// The thread's window lives in ControlState::compiler_window; only this file sets it.
CompilerDialog* current_dialog() {
  return static_cast<CompilerDialog*>(control_state().compiler_window);
}

// A finished window is forgotten at once, so the next show loads a fresh one, and deleted
// once control is back in the event loop (a handler of the window may still be running).
void retire(CompilerDialog* dialog) {
  ControlState& state = control_state();
  if (state.compiler_window == dialog) state.compiler_window = nullptr;
  dialog->deleteLater();
}

CompilerDialog& ensure_dialog() {
  ControlState& state = control_state();
  if (state.compiler_window == nullptr) {
    auto* dialog = new CompilerDialog(state);
    state.compiler_window = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog] { retire(dialog); });
    QObject::connect(dialog, &QObject::destroyed, [&state, dialog] {
      if (state.compiler_window == dialog) state.compiler_window = nullptr;
    });
  }
  return *current_dialog();
}

void bring_up(CompilerDialog& dialog) {
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
}

}  // namespace

void ShowCompiler() { bring_up(ensure_dialog()); }

void ShowCompilerModal() {
  CompilerDialog& dialog = ensure_dialog();
  if (dialog.windowModality() != Qt::ApplicationModal) {
    // Modality takes effect when the window is shown, so a modeless one is shown again.
    if (dialog.isVisible()) dialog.hide();
    dialog.setWindowModality(Qt::ApplicationModal);
  }
  QPointer<CompilerDialog> guard(&dialog);
  QEventLoop loop;
  QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
  QObject::connect(&dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
  bring_up(dialog);
  if (guard && guard->isVisible()) loop.exec(QEventLoop::DialogExec);
}

void CloseCompiler() {
  CompilerDialog* dialog = current_dialog();
  if (dialog == nullptr) return;
  dialog->reject();
}

QWidget* open_compiler_window() { return current_dialog(); }

}  // namespace tessivo
