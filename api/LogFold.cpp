/*
 * Folds repeated log lines: while the timer runs, an equal line is only counted, and a different
 * line, the timer or flush() writes the count.
 */
#include "api/LogFold.h"

#include <QLocale>
#include <algorithm>

namespace tessivo::api {

LogFold::LogFold(Write write, int period_ms) : write_(std::move(write)), period_ms_(period_ms) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { period_over(); });
}

void LogFold::line(const QString& text) {
  if (timer_.isActive() && text == line_) {
    ++repeats_;
    return;
  }
  tell_repeats();
  line_ = text;
  since_.start();
  timer_.start(period_ms_);
  write_(text);
}

void LogFold::flush() {
  timer_.stop();
  tell_repeats();
  line_.clear();
}

void LogFold::tell_repeats() {
  if (repeats_ == 0) return;
  // Rounded to whole seconds, at least 1: 1499 ms gives 1, 1500 ms gives 2.
  const qint64 seconds = std::max<qint64>(1, (since_.elapsed() + 500) / 1000);
  write_(QStringLiteral("%1 (x %2 in %3 s)")
             .arg(line_, QLocale(QLocale::English).toString(repeats_))
             .arg(seconds));
  repeats_ = 0;
}

void LogFold::period_over() {
  if (repeats_ == 0) return;  // the next one is logged at once
  tell_repeats();
  // Only a period with repeats starts another; after a silent one the timer stays stopped.
  since_.start();
  timer_.start(period_ms_);
}

}  // namespace tessivo::api
