#include "lib/core_control.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/blocking_socket.h"

namespace tevra::core {

common::Result<ControlResponse> parse_control_response(std::string_view line) {
  return common::json::from_text<ControlResponse>(common::trim_unicode(line));
}

common::Result<ControlResponse> send_core_control(ControlCommand command, std::chrono::milliseconds timeout,
                                                  uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return common::fail(fmt::format("Failed to connect core control socket: {}", common::os_error_text(errno)));
  }
  if (auto connected = platform::connect_loopback(fd.get(), port, timeout); !connected) {
    return common::fail(fmt::format("Failed to connect core control socket: {}", connected.error()));
  }
  if (auto s = platform::set_socket_timeout(fd.get(), SO_RCVTIMEO, timeout); !s) {
    return common::fail(fmt::format("Failed to set control read timeout: {}", s.error()));
  }
  if (auto s = platform::set_socket_timeout(fd.get(), SO_SNDTIMEO, timeout); !s) {
    return common::fail(fmt::format("Failed to set control write timeout: {}", s.error()));
  }
  std::string_view request = command == ControlCommand::Ping ? R"({"command":"ping"})" : R"({"command":"shutdown"})";
  if (auto s = platform::send_all(fd.get(), request); !s) {
    return common::fail(fmt::format("Failed to write control request: {}", s.error()));
  }
  if (auto s = platform::send_all(fd.get(), "\n"); !s) {
    return common::fail(fmt::format("Failed to write control request delimiter: {}", s.error()));
  }
  auto line = platform::read_line(fd.get(), kMaxReplyBytes);
  if (!line) return common::fail(fmt::format("Failed to read control response: {}", line.error()));
  if (line->empty()) return common::fail("Core control socket closed without response");
  auto response = parse_control_response(*line);
  if (!response) return common::fail(fmt::format("Failed to parse control response: {}", response.error()));
  return std::move(*response);
}

common::Status request_core_shutdown(std::chrono::milliseconds timeout, uint16_t port) {
  auto response = send_core_control(ControlCommand::Shutdown, timeout, port);
  if (!response) return std::move(response).take_error();
  if (response->ok) return {};
  return common::fail(response->message.value_or("core shutdown failed"));
}

}  // namespace tevra::core
