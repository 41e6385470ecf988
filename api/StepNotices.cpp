/*
 * A step goes out through flush() at once or waits in pending_ for the timer, which ends in the
 * same flush().
 */
#include "api/StepNotices.h"

namespace tessivo::api {

StepNotices::StepNotices(Tell tell) : tell_(std::move(tell)) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [this] { flush(); });
}

void StepNotices::started() {
  timer_.stop();
  pending_.reset();
  skipped_ = 0;
  clock_.invalidate();
}

void StepNotices::step(int line, const QString& text) {
  if (!clock_.isValid() || clock_.elapsed() >= kIntervalMs) {
    pending_ = std::make_pair(line, text);
    flush();
    return;
  }
  // Only a replaced step counts: of steps at 0, 10, 20 and 30 ms, the last goes out at 50 with
  // skipped 2.
  if (pending_) ++skipped_;
  pending_ = std::make_pair(line, text);
  // A running timer is not restarted, or a steady stream of steps would keep postponing the
  // notice.
  if (!timer_.isActive()) timer_.start(static_cast<int>(kIntervalMs - clock_.elapsed()));
}

void StepNotices::flush() {
  timer_.stop();
  if (!pending_) return;
  const auto [line, text] = *std::exchange(pending_, std::nullopt);
  const int skipped = std::exchange(skipped_, 0);
  clock_.start();
  tell_(line, text, skipped);
}

}  // namespace tessivo::api
