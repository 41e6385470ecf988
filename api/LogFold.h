// A front-end's log with repeats folded: a line that comes again and again (a flood of refused
// commands, say) is logged the first time at once, then as "<line> (x N in S s)" at most once
// a period while it goes on; a different line first tells the count so far.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace tessivo::api {

class LogFold {
 public:
  using Write = std::function<void(const QString& line)>;
  static constexpr int kDefaultPeriodMs = 5000;

  explicit LogFold(Write write, int period_ms = kDefaultPeriodMs);
  LogFold(const LogFold&) = delete;
  LogFold& operator=(const LogFold&) = delete;

  void line(const QString& text);
  // Tells the repeats not told yet (before the front-end stops) and starts afresh.
  void flush();

 private:
  void tell_repeats();
  void period_over();

  Write write_;
  int period_ms_;
  QString line_;
  int repeats_ = 0;
  QElapsedTimer since_;
  QTimer timer_;
  QObject context_;
};

}  // namespace tessivo::api
