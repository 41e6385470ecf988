// The GUI host: a main window over the running control with the actions a user needs, a panel
// of its channels and Maestro devices, the event log in words and a status bar with the serial
// and server state, the clients logged in and the timing mode.
#pragma once

#include <QMainWindow>
#include <deque>

#include "HostFrontEnd.h"

class QAction;
class QLabel;
class QTimer;

namespace tessivo {
class RobotControl;
}

namespace tessivo::host {

class ChannelPanel;
class EventLogView;
class MotionPane;

class HostWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit HostWindow(WindowServices services);
  ~HostWindow() override;

  // A line of the host (a notice, "Listening on port N"). The host's lines that repeat the
  // control's own events are left out: the window tells those in words itself.
  void append_line(const QString& line);

  ChannelPanel& panel() { return *panel_; }
  EventLogView& log() { return *log_; }
  MotionPane& motion() { return *motion_; }

 private:
  void build_actions();
  // Stops everything: the sequence playing, a running script, every servo's pulses.
  void stop_everything();
  void build_status_bar();
  void connect_events();
  void refresh_status();
  // Says in the log that client requests go unreported while Enable_Events is off.
  void tell_about_events();
  void requests_arrived(const QString& text);
  // Gives the reads waiting for their reply the value the control sent back.
  void look_for_replies();
  // Runs a host call, showing a failure in the log instead of ending the program.
  template <typename F>
  void guarded(const QString& what, F&& call);

  WindowServices services_;
  RobotControl* control_ = nullptr;  // the face of the host's core: it shows the compiler window
  ChannelPanel* panel_ = nullptr;
  EventLogView* log_ = nullptr;
  MotionPane* motion_ = nullptr;
  QLabel* script_ = nullptr;  // the running script and its current line
  QLabel* serial_ = nullptr;
  QLabel* server_ = nullptr;
  QLabel* clients_ = nullptr;
  QLabel* timing_ = nullptr;
  QLabel* mqtt_ = nullptr;  // hidden when the host has no MQTT bridge
  QAction* fast_ = nullptr;
  QTimer* reply_watch_ = nullptr;

  // Reads of clients whose data reply is still to come, oldest first.
  struct PendingRead {
    int64_t event = 0;
    int channel = 0;
    bool position = false;
    QString words;
    qint64 since_ms = 0;
  };
  std::deque<PendingRead> pending_reads_;
  QString last_sent_;
};

}  // namespace tessivo::host
