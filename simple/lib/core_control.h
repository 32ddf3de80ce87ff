#pragma once
// The shell's side of Core's control socket: one JSON request line, one JSON reply line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/shared.h"

namespace tevra::core {

inline constexpr uint16_t kControlPort = 38967;
// Core's own cap on a control line; a longer reply is a read error.
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

enum class ControlCommand { Ping, Shutdown };

using ControlResponse = api::dto::ControlResponse;

// Trims white space and reads {"ok":..,"message":..,"wsPort":..}; a repeated key, a missing `ok`
// or text after the object is refused with the reader's error.
common::Result<ControlResponse> parse_control_response(std::string_view line);

// One connection: connect, write {"command":"..."} and a line feed, read one line. The time-out
// bounds the connection attempt, each write and the read.
common::Result<ControlResponse> send_core_control(ControlCommand command, std::chrono::milliseconds timeout,
                                                  uint16_t port = kControlPort);

// Success when Core replied {"ok":true}; otherwise its message, "core shutdown failed", or the
// transport error.
common::Status request_core_shutdown(std::chrono::milliseconds timeout, uint16_t port = kControlPort);

}  // namespace tevra::core
