#pragma once
// The control socket: TCP 127.0.0.1:38967, one JSON request line and at most one JSON reply line
// per connection. Server side for Core's runtime, blocking client side for the single-instance
// probe.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/json.h"
#include "common/result.h"
#include "model/shared.h"
#include "runtime/command.h"

namespace runtime::control {

inline constexpr std::string_view kControlAddr = "127.0.0.1:38967";
inline constexpr uint16_t kControlPort = 38967;
// A valid request is under 30 bytes; these bound what one connection may cost.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::chrono::seconds kRequestReadTimeout{5};

enum class ControlCommand : uint8_t { Ping, OpenUi, Shutdown };

// "ping", "open_ui", "shutdown".
std::string_view to_string(ControlCommand command);

struct ControlRequest {
  ControlCommand command = ControlCommand::Ping;
};

common::Status decode(const common::json::Value& v, ControlCommand& out);
common::Status decode(const common::json::Value& v, ControlRequest& out);

// Trims Unicode white space (line feed and carriage return included) and parses one line.
common::Result<ControlRequest> parse_request(std::string_view line);
common::Result<api::dto::ControlResponse> parse_response(std::string_view line);
// Compact, keys in the order ok, message, wsPort; no line feed.
std::string serialize_response(const api::dto::ControlResponse& response);
std::string serialize_request(const ControlRequest& request);

// A bound, listening, non-blocking socket that has not yet been handed to the runtime.
class ControlListener {
 public:
  explicit ControlListener(int fd) : fd_(fd) {}
  ControlListener(ControlListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ControlListener& operator=(ControlListener&& other) noexcept;
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;
  ~ControlListener();

  // Hands the descriptor over; the listener no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }
  // The bound port (useful when bound to port 0).
  common::Result<uint16_t> local_port() const;

 private:
  int fd_ = -1;
};

// Binds 127.0.0.1:<port>; "Failed to bind core control socket: {}" when the port is taken.
common::Result<ControlListener> bind_listener(uint16_t port);
common::Result<ControlListener> bind_control_socket();

struct ConnectionContext {
  CommandSender commands;
  uint16_t ws_port = 0;
};

api::dto::ControlResponse execute_command(ControlCommand command, const ConnectionContext& context);

// Serves one connection; an error text means the connection ended without a reply.
boost::asio::awaitable<common::Status> handle_connection(boost::asio::ip::tcp::socket socket,
                                                         ConnectionContext context);

// Accepts until the listener is closed, serving each connection on a task of its own; a failed
// accept is logged and tried again (platform/retrying_accept.h). The error says how it closed.
boost::asio::awaitable<common::Status> run_accept_loop(boost::asio::ip::tcp::acceptor& acceptor, CommandSender commands,
                                                       uint16_t ws_port);

// Client side, blocking: one request, the time-out bounding the connect, each write and the read.
common::Result<api::dto::ControlResponse> send_request(ControlCommand command, std::chrono::milliseconds timeout,
                                                       uint16_t port = kControlPort);
// The running Core's WebSocket port.
common::Result<uint16_t> ping(std::chrono::milliseconds timeout, uint16_t port = kControlPort);

}  // namespace runtime::control
