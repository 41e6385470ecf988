// The GUI host: a main window with the control placed on it, a status panel, an event log
// and the actions a user needs.
#pragma once

#include <QMainWindow>

class QLabel;
class QPlainTextEdit;

namespace tessivo::host {

class HostSession;

class HostWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit HostWindow(HostSession& session);
  // Hands the control back to the session, which owns it.
  ~HostWindow() override;

  void append_line(const QString& line);

 private:
  void build_actions();
  void refresh_status();
  // Runs a host call, showing a failure in the log instead of ending the program.
  template <typename F>
  void guarded(const QString& what, F&& call);

  HostSession& session_;
  QLabel* serial_ = nullptr;
  QLabel* listening_ = nullptr;
  QLabel* clients_ = nullptr;
  QLabel* received_ = nullptr;
  QLabel* sent_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
};

}  // namespace tessivo::host
