// A small plot of a sensor's readings over the last stretch of time, drawn with QPainter.
#pragma once

#include <QWidget>
#include <deque>
#include <utility>

namespace tessivo::host {

class SensorPlot : public QWidget {
 public:
  explicit SensorPlot(QWidget* parent = nullptr);

  // Adds a reading taken at [at_ms] (milliseconds on any steady clock); -1 is no reading.
  void add(qint64 at_ms, int value);
  // How far back the plot looks.
  void set_span_ms(qint64 span_ms);
  std::size_t sample_count() const { return samples_.size(); }
  int last_value() const { return samples_.empty() ? -1 : samples_.back().second; }

  QSize sizeHint() const override { return {170, 30}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::deque<std::pair<qint64, int>> samples_;
  qint64 span_ms_ = 120000;
};

}  // namespace tessivo::host
