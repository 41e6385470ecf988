// The GUI host: a main window over the running control with the actions a user needs, a panel
// of its channels and Maestro devices, the event log in words and a status bar with the serial
// and server state, the clients logged in and the timing mode.
#pragma once

#include <QMainWindow>
#include <memory>

#include "EventStory.h"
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

  // A line of the host (a notice, "Listening on port N"); the control's own events the window
  // tells in words itself.
  void append_line(const QString& line);

  ChannelPanel& panel() { return *panel_; }
  EventLogView& log() { return *log_; }
  MotionPane& motion() { return *motion_; }

 private:
  void build_actions();
  // Stops everything: the sequence playing, a running script, every servo's pulses.
  void stop_everything();
  void build_status_bar();
  void refresh_status();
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
  std::unique_ptr<EventStory> story_;  // the control's events, in the log's words
};

}  // namespace tessivo::host
