#pragma once
// Blocking TCP client helpers on the loopback: a bounded connect, socket time-outs, whole writes
// that never raise SIGPIPE, and a bounded line read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// Connects `fd` to 127.0.0.1:<port> within the time-out; the error is the system's text.
common::Status connect_loopback(int fd, uint16_t port, std::chrono::milliseconds timeout);
// SO_RCVTIMEO / SO_SNDTIMEO; a zero time-out becomes 1 ms (zero would mean "wait for ever").
common::Status set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout);
// Writes every byte (MSG_NOSIGNAL: a closed peer is an error, not a signal).
common::Status send_all(int fd, std::string_view bytes);
// Reads up to and including the first line feed, or to the end of the stream. A line longer than
// `max_bytes` (its line feed included) fails with "response line too long".
common::Result<std::string> read_line(int fd, size_t max_bytes);

}  // namespace platform
