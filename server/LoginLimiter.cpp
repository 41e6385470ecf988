#include "server/LoginLimiter.h"

#include <algorithm>

namespace tessivo {

namespace {
// Addresses are forgotten once quiet this long, so the table stays small.
constexpr std::chrono::hours kForgetAfter{24};
constexpr std::size_t kMaxSources = 4096;
}  // namespace

bool LoginLimiter::refused(const std::string& address, Clock::time_point now) const {
  const auto it = sources_.find(address);
  return it != sources_.end() && now < it->second.refused_until;
}

std::chrono::seconds LoginLimiter::record_failure(const std::string& address,
                                                  Clock::time_point now) {
  if (sources_.size() >= kMaxSources) forget_stale(now);
  Source& s = sources_[address];
  if (s.failures == 0 || now - s.first_failure > limits_.window) {
    s.failures = 0;
    s.first_failure = now;
  }
  ++s.failures;
  if (limits_.max_failures <= 0 || s.failures < limits_.max_failures) return {};
  // Each episode refuses twice as long as the one before, up to the longest refusal.
  std::chrono::seconds length = limits_.first_refusal;
  for (int k = 0; k < s.episodes && length < limits_.longest_refusal; ++k) length *= 2;
  length = std::min(length, limits_.longest_refusal);
  ++s.episodes;
  s.failures = 0;
  s.refused_until = now + length;
  return length;
}

void LoginLimiter::record_success(const std::string& address) {
  const auto it = sources_.find(address);
  if (it != sources_.end()) it->second.failures = 0;
}

void LoginLimiter::forget_stale(Clock::time_point now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    const Source& s = it->second;
    const Clock::time_point last = std::max(s.first_failure, s.refused_until);
    it = now - last > kForgetAfter ? sources_.erase(it) : std::next(it);
  }
}

}  // namespace tessivo
