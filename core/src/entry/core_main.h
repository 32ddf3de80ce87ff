#pragma once
// Core's process entry: command line, folders, logger, single instance, the runtime thread and
// the wait for its end.

#include <chrono>
#include <cstdint>
#include <optional>

namespace entry {

// The WebSocket port of a running Core, pinging until `total` has passed (at least once).
std::optional<uint16_t> probe_running_instance(std::chrono::milliseconds total);

// The whole life of the process; returns the exit code.
int core_main(int argc, char** argv);

}  // namespace entry
