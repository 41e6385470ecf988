// The host's entry points to the script compiler and debugger window: one window per thread,
// shared by every control on it.
#pragma once

class QWidget;

namespace tessivo {

// Creates the window if the thread has none, then shows it as a top-level window owned by no
// other window, and returns at once. A second call raises the one window.
void ShowCompiler();

// Creates the window if needed and shows it modally; returns when the window has closed, by
// the user or through CloseCompiler (also from an event handler running meanwhile).
void ShowCompilerModal();

// Closes the thread's window if one is open: runs its closing step (a running script is asked
// to stop) and discards it with all it held. Does nothing when no window is open.
void CloseCompiler();

// The thread's open window, or nullptr.
QWidget* open_compiler_window();

}  // namespace tessivo
