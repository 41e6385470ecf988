// What a RobotControl face holds: its core, owned or the host's.
#pragma once

#include <memory>

#include "tessivo/RobotControl.h"

namespace tessivo {

struct RobotControl::Impl {
  std::unique_ptr<ControlCore> owned;  // empty when the host owns the core
  ControlCore* core = nullptr;
};

}  // namespace tessivo
