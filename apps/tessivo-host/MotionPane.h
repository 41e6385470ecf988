// The host window's poses and sequences: the poses kept in the working folder (saved from the
// channels' current targets, applied, deleted), and the sequences made of them (frames of a
// pose and a duration: built, saved, played once or in a loop, stopped, exported as a script).
// They are the control's one store (api::Motion), shared with the web panel and MQTT; a play
// or a pose's move goes through the front-ends' call queue, so it keeps their rules.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "tessivo/ControlCore.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace tessivo::api {
class CallQueue;
}

namespace tessivo::host {

class MotionPane : public QWidget {
 public:
  explicit MotionPane(ControlCore& core, QWidget* parent = nullptr);
  ~MotionPane() override;

  // Told of every action carried out, in words ("save pose crouch").
  std::function<void(const QString& words)> on_sent;
  // Told of an action refused, in words.
  std::function<void(const QString& text)> on_notice;

  // The poses and sequences as the store holds them now.
  void reload();

 private:
  // Runs [call] at the control's next quiet point (refused while a script runs).
  void act(const QString& words, std::function<void()> call);
  void run(const QString& words, const std::function<void()>& call);
  QString selected_pose() const;
  QString selected_sequence() const;
  void show_frames();

  ControlCore& core_;
  QLineEdit* pose_name_ = nullptr;
  QListWidget* poses_ = nullptr;
  QLineEdit* sequence_name_ = nullptr;
  QListWidget* sequences_ = nullptr;
  QListWidget* frames_ = nullptr;
  QSpinBox* frame_ms_ = nullptr;
  QCheckBox* loop_ = nullptr;
  QLabel* playing_ = nullptr;
  int listener_ = 0;
  struct Frame {
    QString pose;
    int ms;
  };
  std::vector<Frame> edited_;  // the frames of the sequence being built
  std::unique_ptr<api::CallQueue> queue_;
};

}  // namespace tessivo::host
