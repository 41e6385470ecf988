// The host window's channel panel: a row per logical channel (the Channel_Limit reported to
// clients, or all 24) with its name, type, device and port; servos with a target slider and
// number, their live position, speed and acceleration; switches with a toggle and their state;
// sensors with their reading and a plot of it. Beside them the Maestro devices of those
// channels with their moving state, their errors by name and Go Home.
//
// The panel reads one channel or device at a time, at the pace the timing mode allows: in
// compatible timing every read holds the control 200 ms, so it reads once a second and leaves
// the clients their share; in fast timing ten times a second. It never reads while a script
// runs, never inside an exchange under way, and reads a servo only by its position and a sensor
// only by its value, so that a read never moves anything.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "tessivo/ControlCore.h"

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QTimer;

namespace tessivo::api {
class CallQueue;
}

namespace tessivo::host {

class SensorPlot;

class ChannelPanel : public QWidget {
 public:
  explicit ChannelPanel(ControlCore& core, QWidget* parent = nullptr);
  ~ChannelPanel() override;

  // Told of every command the panel sent, in words ("move channel 3 to 1500 us").
  std::function<void(const QString& words)> on_sent;
  // Told of what the user needs to know: an action refused, a failing call.
  std::function<void(const QString& text)> on_notice;

  // Rows for the control's channel map as it is now.
  void rebuild();
  // Switch states, the reading pace and the buttons, as the control stands now.
  void refresh();

  void set_live(bool live);
  int shown_channels() const { return static_cast<int>(rows_.size()); }
  // Milliseconds between reads in the current timing mode, and that pace in words.
  int read_interval_ms() const;
  QString pace_text() const;
  // Why the readings wait just now, or empty while they go on.
  QString waiting_reason() const;

  // One read of the schedule, when the control allows one now; the timer calls it.
  void read_next();

 private:
  struct Row;
  struct Device;
  enum class ReadKind { Position, Sensor, Moving, Errors };
  struct Read {
    ReadKind kind;
    int index;  // the row, or the device
  };

  void add_row(int channel);
  void add_devices();
  // Sends [call] now when the control allows it, or once it does; a later action with the same
  // [key] replaces one still waiting. Refused while a script runs.
  void act(const QString& key, const QString& words, std::function<void()> call,
           int channel = -1);
  // Tells that an action was not carried out: in the log ([notice]) and beside channel
  // [channel]'s control ([why]), when it has a row.
  void refuse(int channel, const QString& why, const QString& notice);
  // Runs the action waiting under [key], when it still waits.
  void run_pending(const QString& key);
  Row* row_of(int channel);
  void show_event(const ControlEvent& event);
  void show_target(Row& row, int us);
  // What a servo row shows as the channel's value: [us] above 0 a target or position, 0 "off
  // (no pulses)", -1 "unknown". Only a value above 0 enables the slider.
  void show_servo_value(Row& row, int us);
  // The number field's value sent, when the user changed it (Enter, or leaving the field).
  void number_entered(Row& row);
  void set_pulses(Row& row, bool on);
  void show_device(Device& device, const ControlEvent& event);
  void show_position(Row& row, double us);
  void show_switch(Row& row);
  bool may_exchange(QString* why) const;
  bool client_request_waiting() const;

  ControlCore& core_;
  QGridLayout* grid_ = nullptr;
  QWidget* rows_area_ = nullptr;
  QGridLayout* device_grid_ = nullptr;
  QWidget* devices_area_ = nullptr;
  QCheckBox* all_ = nullptr;
  QCheckBox* live_ = nullptr;
  QPushButton* home_channels_ = nullptr;
  QLabel* pace_ = nullptr;
  QTimer* read_timer_ = nullptr;
  QTimer* rebuild_timer_ = nullptr;

  std::vector<std::unique_ptr<Row>> rows_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<Read> schedule_;
  std::size_t next_read_ = 0;
  struct Pending {
    QString key;
    QString words;
    std::function<void()> call;
    int channel = -1;  // the channel whose control asked, -1: none
  };
  std::vector<Pending> pending_;
  bool acting_ = false;
  // Last, so that it goes first: its calls use the rows.
  std::unique_ptr<api::CallQueue> queue_;
};

}  // namespace tessivo::host
