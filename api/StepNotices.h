// A running script's steps as a front-end tells them: at most one every 50 ms, the steps in
// between counted rather than sent, and the last one always told before the run's end.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <utility>

namespace tessivo::api {

class StepNotices {
 public:
  // [tell] gets the step's compiled index and description, and how many steps went untold
  // since the last one told.
  using Tell = std::function<void(int line, const QString& text, int skipped)>;
  static constexpr int kIntervalMs = 50;

  explicit StepNotices(Tell tell);

  // A run began: the first step is told at once.
  void started();
  void step(int line, const QString& text);
  // Tells the step that waits, if one does (at the run's end).
  void flush();

 private:
  Tell tell_;
  QElapsedTimer clock_;
  QTimer timer_;
  std::optional<std::pair<int, QString>> pending_;
  int skipped_ = 0;
};

}  // namespace tessivo::api
