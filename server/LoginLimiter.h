// Failed logins counted per source, so that guessing a password from one source gets nowhere
// while everybody else logs in as usual.
//
// A source is an IPv4 address (an IPv4-mapped IPv6 address counts as its IPv4 address), an
// IPv6 /64 (one host usually holds a whole /64, so its addresses share their tries), or, for
// a text that is no address, the text itself. The table holds at most LoginLimits::max_sources
// sources: when full, the one used least recently gives way, a refused one only when none is
// unrefused. Each call does a constant amount of work (a hash map and two recency lists).
//
// Above the failures of each source, the failures of all sources together are counted: while
// more than LoginLimits::global_failures arrive within a minute (a guess spread over many
// sources), each further failure refuses its source for LoginLimits::global_refusal.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace tessivo {

struct LoginLimits {
  int max_failures = 5;                        // failures within the window start a refusal
  std::chrono::seconds window{60};
  std::chrono::seconds first_refusal{30};      // doubles with each further episode
  std::chrono::seconds longest_refusal{600};
  // Failures of all sources within a minute beyond which each failure refuses its source.
  int global_failures = 60;
  std::chrono::seconds global_refusal{10};
  std::size_t max_sources = 4096;
};

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // What counts against a source: a wrong password, or a connection that sent no password
  // before its deadline (it guesses nothing, so it weighs a third of a wrong password).
  enum class Failure { WrongPassword, Silent };

  explicit LoginLimiter(LoginLimits limits = {}) { set_limits(limits); }
  void set_limits(const LoginLimits& limits);
  const LoginLimits& limits() const { return limits_; }

  // True while connections and logins from [address] are refused.
  bool refused(const std::string& address, Clock::time_point now) const;
  // Counts a failed login; the length of the refusal it starts, or zero when it starts none.
  std::chrono::seconds record_failure(const std::string& address, Clock::time_point now,
                                      Failure kind = Failure::WrongPassword);
  // A good login forgets the address's recent failures (not its episodes).
  void record_success(const std::string& address);

  // The source [address] counts under: the same text for every address of an IPv6 /64.
  static std::string source_key(const std::string& address);
  // Sources in the table now.
  std::size_t size() const { return sources_.size(); }
  // Failures of all sources within the last minute.
  int recent_failures(Clock::time_point now);
  // True once each time the failures of all sources go beyond LoginLimits::global_failures
  // (again after they fell back below it): the start of a spread guess, to be told once.
  bool take_global_episode();

 private:
  struct Source {
    std::string key;
    int points = 0;  // a wrong password: kPointsPerFailure, a silent connection: one
    Clock::time_point first_failure{};
    Clock::time_point last_seen{};
    Clock::time_point refused_until{};
    int episodes = 0;
    bool in_refused_list = false;
  };
  using List = std::list<Source>;
  static constexpr int kPointsPerFailure = 3;

  Source& touch(const std::string& key, Clock::time_point now);
  void make_room(Clock::time_point now);
  void forget_stale(List& list, Clock::time_point now);
  void move_to(Source& s, List::iterator it, bool refused_list);
  void count_globally(Clock::time_point now);
  std::chrono::seconds refuse(Source& s, List::iterator it, std::chrono::seconds length,
                              Clock::time_point now);

  LoginLimits limits_;
  // Most recently used first; refused sources in their own list so that eviction finds an
  // unrefused one at once.
  List unrefused_;
  List refused_;
  std::unordered_map<std::string, List::iterator> sources_;

  // Failures of all sources per second of the last minute, as a ring.
  static constexpr int kGlobalBuckets = 60;
  std::array<int, kGlobalBuckets> global_{};
  long long global_second_ = 0;  // the second the newest bucket counts
  int global_total_ = 0;
  bool global_pressed_ = false;
  bool global_episode_ = false;
};

}  // namespace tessivo
