// The GUI host: a main window with the control placed on it, a status panel, an event log
// and the actions a user needs.
#pragma once

#include <QMainWindow>

#include "HostFrontEnd.h"

class QLabel;
class QPlainTextEdit;

namespace tessivo {
class RobotControl;
}

namespace tessivo::host {

class HostWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit HostWindow(WindowServices services);
  ~HostWindow() override;

  void append_line(const QString& line);

 private:
  void build_actions();
  void refresh_status();
  // Runs a host call, showing a failure in the log instead of ending the program.
  template <typename F>
  void guarded(const QString& what, F&& call);

  WindowServices services_;
  RobotControl* control_ = nullptr;  // the face of the host's core, placed on the window
  QLabel* serial_ = nullptr;
  QLabel* listening_ = nullptr;
  QLabel* clients_ = nullptr;
  QLabel* received_ = nullptr;
  QLabel* sent_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
};

}  // namespace tessivo::host
