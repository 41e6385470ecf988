// The one exception type that the control lets reach its host: a bad index, a failing
// property bag, an error of the socket layer.
#pragma once

#include <stdexcept>
#include <string>

namespace tessivo {

class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tessivo
