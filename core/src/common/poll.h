#pragma once
// The poll() a watcher waits with: the system's, or in tests a stand-in that makes the wait fail.

#include <poll.h>

#include <functional>

namespace common {

using PollFunction = std::function<int(pollfd* fds, nfds_t count, int timeout_ms)>;

}  // namespace common
