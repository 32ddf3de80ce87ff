#pragma once
// The display power state that screen capture follows, and the probe the power monitor asks it of.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.h"

namespace resource::screen {

// Display power: 0 off, 1 on, 2 dimmed, 255 not known (the value until the monitor reports, and
// again while it cannot).
inline constexpr uint8_t kPowerOff = 0;
inline constexpr uint8_t kPowerOn = 1;
inline constexpr uint8_t kPowerDimmed = 2;
inline constexpr uint8_t kPowerUnknown = 255;

// One connection to the source of the power state, asked on every poll.
class PowerProbe {
 public:
  virtual ~PowerProbe() = default;
  // The state now; an error when the source cannot tell (its connection is lost).
  virtual common::Result<uint8_t> poll() = 0;
};

using PowerProbeFactory = std::function<common::Result<std::unique_ptr<PowerProbe>>()>;

}  // namespace resource::screen
