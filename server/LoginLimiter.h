// Failed logins counted per source address, so that guessing a password from one address
// gets nowhere while everybody else logs in as usual.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace tessivo {

struct LoginLimits {
  int max_failures = 5;                        // failures within the window start a refusal
  std::chrono::seconds window{60};
  std::chrono::seconds first_refusal{30};      // doubles with each further episode
  std::chrono::seconds longest_refusal{600};
};

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginLimiter(LoginLimits limits = {}) : limits_(limits) {}
  void set_limits(const LoginLimits& limits) { limits_ = limits; }
  const LoginLimits& limits() const { return limits_; }

  // True while connections and logins from [address] are refused.
  bool refused(const std::string& address, Clock::time_point now) const;
  // Counts a failed login; the length of the refusal it starts, or zero when it starts none.
  std::chrono::seconds record_failure(const std::string& address, Clock::time_point now);
  // A good login forgets the address's recent failures (not its episodes).
  void record_success(const std::string& address);

 private:
  struct Source {
    int failures = 0;
    Clock::time_point first_failure{};
    Clock::time_point refused_until{};
    int episodes = 0;
  };
  void forget_stale(Clock::time_point now);

  LoginLimits limits_;
  std::map<std::string, Source> sources_;
};

}  // namespace tessivo
