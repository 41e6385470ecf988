/*
 * Keeps a queue of timed readings and paints it as a line that ends, at the right edge, in the
 * newest reading. Adding a reading or changing the span only changes stored state and asks for a
 * repaint; the scaling is worked out afresh in each paint. Time is measured back from the newest
 * reading, so the picture stands still when no readings come.
 */
#include "SensorPlot.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace tessivo::host {
namespace {

constexpr std::size_t kMaxSamples = 600;
constexpr int kAnalogTop = 1023;  // an analog input reads 0..1023

}  // namespace

SensorPlot::SensorPlot(QWidget* parent) : QWidget(parent) {
  setMinimumSize(120, 26);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SensorPlot::add(qint64 at_ms, int value) {
  samples_.emplace_back(at_ms, value);
  while (samples_.size() > kMaxSamples) samples_.pop_front();
  // Readings up to twice the span stay, so a span widened later has older ones to show.
  while (samples_.size() > 1 && samples_.back().first - samples_.front().first > 2 * span_ms_) {
    samples_.pop_front();
  }
  update();
}

void SensorPlot::set_span_ms(qint64 span_ms) {
  // The floor of one second also keeps the division by the span in paintEvent from meeting zero.
  span_ms_ = std::max<qint64>(span_ms, 1000);
  update();
}

void SensorPlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QColor(0xC8, 0xCC, 0xD4));
  painter.setBrush(QColor(0xFA, 0xFB, 0xFD));
  painter.drawRoundedRect(area, 3, 3);
  if (samples_.empty()) return;

  int top = kAnalogTop;
  // A kept reading above 1023 stretches the scale, even one too old to be drawn.
  for (const auto& sample : samples_) top = std::max(top, sample.second);
  const qint64 now = samples_.back().first;
  const QRectF plot = area.adjusted(3, 3, -3, -3);
  auto point = [&](const std::pair<qint64, int>& sample) {
    // With a span of 120000, a reading 30000 ms older than the newest lies a quarter of the width
    // in from the right.
    const double x = plot.right() - plot.width() * static_cast<double>(now - sample.first) /
                                        static_cast<double>(span_ms_);
    const double y = plot.bottom() - plot.height() * std::max(sample.second, 0) / top;
    return QPointF(x, y);
  };

  painter.setPen(QPen(QColor(0xE3, 0xE6, 0xEC), 1, Qt::DashLine));
  painter.drawLine(QPointF(plot.left(), plot.center().y()),
                   QPointF(plot.right(), plot.center().y()));

  QPainterPath line;
  bool drawing = false;
  for (const auto& sample : samples_) {
    if (now - sample.first > span_ms_ || sample.second < 0) {
      drawing = false;  // too old, or no reading: a gap
      continue;
    }
    const QPointF at = point(sample);
    if (drawing) {
      line.lineTo(at);
    } else {
      line.moveTo(at);
      drawing = true;
    }
  }
  painter.setClipRect(plot.adjusted(-2, -2, 2, 2));
  painter.setPen(QPen(QColor(0x1F, 0x6F, 0xC5), 1.6));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(line);
  const auto& last = samples_.back();
  if (last.second >= 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1F, 0x6F, 0xC5));
    painter.drawEllipse(point(last), 2.5, 2.5);
  }
}

}  // namespace tessivo::host
