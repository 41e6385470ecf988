#include "server/LoginLimiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tessivo {

namespace {
// Sources are forgotten once quiet this long and not refused, so the table stays small.
constexpr std::chrono::hours kForgetAfter{24};
// Stale sources forgotten per call at most: the work per call stays bounded.
constexpr int kForgetPerCall = 2;
}  // namespace

void LoginLimiter::set_limits(const LoginLimits& limits) {
  limits_ = limits;
  limits_.max_sources = std::max<std::size_t>(limits_.max_sources, 1);
}

std::string LoginLimiter::source_key(const std::string& address) {
  // A scope ("fe80::1%eth0") belongs to the host's side, not to the source.
  const std::string bare = address.substr(0, address.find('%'));
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, bare.c_str(), bytes) == 1) return bare;
  if (::inet_pton(AF_INET6, bare.c_str(), bytes) != 1) return address;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN];
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return text;
  }
  std::memset(bytes + 8, 0, 8);
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return std::string(text) + "/64";
}

bool LoginLimiter::refused(const std::string& address, Clock::time_point now) const {
  const auto it = sources_.find(source_key(address));
  return it != sources_.end() && now < it->second->refused_until;
}

void LoginLimiter::move_to(Source& s, List::iterator it, bool refused_list) {
  List& from = s.in_refused_list ? refused_ : unrefused_;
  List& to = refused_list ? refused_ : unrefused_;
  s.in_refused_list = refused_list;
  to.splice(to.begin(), from, it);
}

void LoginLimiter::forget_stale(List& list, Clock::time_point now) {
  for (int n = 0; n < kForgetPerCall && !list.empty(); ++n) {
    const Source& s = list.back();
    if (now < s.refused_until || now - s.last_seen <= kForgetAfter) return;
    sources_.erase(s.key);
    list.pop_back();
  }
}

void LoginLimiter::make_room(Clock::time_point now) {
  forget_stale(unrefused_, now);
  forget_stale(refused_, now);
  if (sources_.size() < limits_.max_sources) return;
  // The least recently used unrefused source gives way; a refused one only when all are.
  List& list = unrefused_.empty() ? refused_ : unrefused_;
  sources_.erase(list.back().key);
  list.pop_back();
}

LoginLimiter::Source& LoginLimiter::touch(const std::string& key, Clock::time_point now) {
  auto found = sources_.find(key);
  if (found == sources_.end()) {
    make_room(now);
    unrefused_.push_front(Source{});
    unrefused_.front().key = key;
    found = sources_.emplace(key, unrefused_.begin()).first;
  }
  Source& s = *found->second;
  // Most recently used first; a refusal that ran out leaves the refused list.
  move_to(s, found->second, now < s.refused_until);
  s.last_seen = now;
  return s;
}

int LoginLimiter::recent_failures(Clock::time_point now) {
  const long long second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second > global_second_) {
    const long long steps = std::min<long long>(second - global_second_, kGlobalBuckets);
    for (long long k = 1; k <= steps; ++k) {
      int& bucket = global_[static_cast<std::size_t>((global_second_ + k) % kGlobalBuckets)];
      global_total_ -= bucket;
      bucket = 0;
    }
    global_second_ = second;
  }
  return global_total_ / kPointsPerFailure;
}

void LoginLimiter::count_globally(Clock::time_point now) { recent_failures(now); }

std::chrono::seconds LoginLimiter::refuse(Source& s, List::iterator it,
                                          std::chrono::seconds length, Clock::time_point now) {
  s.refused_until = std::max(s.refused_until, now + length);
  move_to(s, it, true);
  return length;
}

std::chrono::seconds LoginLimiter::record_failure(const std::string& address,
                                                  Clock::time_point now, Failure kind) {
  const int points = kind == Failure::WrongPassword ? kPointsPerFailure : 1;
  count_globally(now);
  global_[static_cast<std::size_t>(global_second_ % kGlobalBuckets)] += points;
  global_total_ += points;

  const std::string key = source_key(address);
  Source& s = touch(key, now);
  const List::iterator it = sources_.find(key)->second;
  if (s.points == 0 || now - s.first_failure > limits_.window) {
    s.points = 0;
    s.first_failure = now;
  }
  s.points += points;
  if (limits_.max_failures > 0 && s.points >= limits_.max_failures * kPointsPerFailure) {
    // Each episode refuses twice as long as the one before, up to the longest refusal.
    std::chrono::seconds length = limits_.first_refusal;
    for (int k = 0; k < s.episodes && length < limits_.longest_refusal; ++k) length *= 2;
    length = std::min(length, limits_.longest_refusal);
    ++s.episodes;
    s.points = 0;
    return refuse(s, it, length, now);
  }
  // A guess spread over many sources: each failure beyond the global figure holds its
  // source back a little, told by nobody (the sources are many, the events would be too).
  if (limits_.global_failures > 0 &&
      global_total_ > limits_.global_failures * kPointsPerFailure) {
    if (!global_pressed_) global_episode_ = true;
    global_pressed_ = true;
    refuse(s, it, limits_.global_refusal, now);
  } else {
    global_pressed_ = false;
  }
  return {};
}

bool LoginLimiter::take_global_episode() {
  const bool episode = global_episode_;
  global_episode_ = false;
  return episode;
}

void LoginLimiter::record_success(const std::string& address) {
  const auto it = sources_.find(source_key(address));
  if (it != sources_.end()) it->second->points = 0;
}

}  // namespace tessivo
