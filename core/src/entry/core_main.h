#pragma once
// Core's process entry: command line, folders, logger, single instance, the runtime thread and
// the wait for its end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/control.h"

namespace entry {

// The WebSocket port of a running Core, pinging until `total` has passed (at least once).
std::optional<uint16_t> probe_running_instance(std::chrono::milliseconds total,
                                               uint16_t control_port = runtime::control::kControlPort);

struct InstanceProbeTimes {
  std::chrono::milliseconds before_bind{600};
  // A port that cannot be bound may belong to a Core that is still starting: ask it for longer.
  std::chrono::milliseconds after_bind_failure{12'000};
};

// The control listener when this process is the only Core; the WebSocket port of the running Core
// when one answers; otherwise the bind error.
using InstanceClaim = std::variant<runtime::control::ControlListener, uint16_t, std::string>;
InstanceClaim claim_single_instance(const InstanceProbeTimes& times = {},
                                    uint16_t control_port = runtime::control::kControlPort);

// The whole life of the process; returns the exit code.
int core_main(int argc, char** argv);

}  // namespace entry
