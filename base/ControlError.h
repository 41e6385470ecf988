// The one exception type that the control lets reach its host: a bad index, a failing
// property bag, an error of the socket layer.
#pragma once

#include <stdexcept>
#include <string>

namespace tessivo {

class ControlError : public std::runtime_error {
 public:
  // An error whose text stands alone.
  using std::runtime_error::runtime_error;
  // [member]'s refusal: what() is "member: why", for the program that called it; reason() is
  // [why] alone, for a user who never named the member.
  ControlError(const char* member, const std::string& why)
      : std::runtime_error(std::string(member) + ": " + why), reason_(why) {}

  const char* reason() const noexcept { return reason_.empty() ? what() : reason_.c_str(); }

 private:
  std::string reason_;
};

}  // namespace tessivo
