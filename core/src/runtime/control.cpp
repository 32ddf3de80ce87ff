#include "runtime/control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "logger/log.h"
#include "platform/blocking_socket.h"
#include "platform/peer_owner.h"
#include "platform/retrying_accept.h"

namespace runtime::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kLogTarget = "core_lib::runtime::control";
constexpr std::array<std::string_view, 3> kCommandNames = {"ping", "open_ui", "shutdown"};

std::string errno_text() { return common::os_error_text(errno); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::string_view to_string(ControlCommand command) { return kCommandNames[static_cast<size_t>(command)]; }

common::Status decode(const common::json::Value& v, ControlCommand& out) {
  if (v.kind != common::json::Value::Kind::String) return common::json::invalid_type(v, "a ControlCommand");
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (v.string == kCommandNames[i]) {
      out = static_cast<ControlCommand>(i);
      return {};
    }
  }
  return common::json::custom(common::json::unknown_variant_text(v.string, kCommandNames), v);
}

common::Status decode(const common::json::Value& v, ControlRequest& out) {
  return common::json::RecordReader("ControlRequest").required("command", out.command).read(v);
}

common::Result<ControlRequest> parse_request(std::string_view line) {
  return common::json::from_text<ControlRequest>(common::trim_unicode(line));
}

common::Result<api::dto::ControlResponse> parse_response(std::string_view line) {
  return common::json::from_text<api::dto::ControlResponse>(common::trim_unicode(line));
}

std::string serialize_response(const api::dto::ControlResponse& response) {
  return api::dto::to_ordered_json(response).dump();
}

std::string serialize_request(const ControlRequest& request) {
  nlohmann::ordered_json out = {{"command", std::string(to_string(request.command))}};
  return out.dump();
}

ControlListener& ControlListener::operator=(ControlListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ControlListener::~ControlListener() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<uint16_t> ControlListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return common::fail(errno_text());
  return ntohs(addr.sin_port);
}

common::Result<ControlListener> bind_listener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(fmt::format("Failed to bind core control socket: {}", errno_text()));
  ControlListener listener(fd);
  // Lets a restarted Core bind while old connections linger in TIME_WAIT; a port that another
  // process is listening on still cannot be bound.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    return common::fail(fmt::format("Failed to bind core control socket: {}", errno_text()));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return common::fail(fmt::format("Failed to set control socket nonblocking: {}", errno_text()));
  }
  return listener;
}

common::Result<ControlListener> bind_control_socket() { return bind_listener(kControlPort); }

api::dto::ControlResponse execute_command(ControlCommand command, const ConnectionContext& context) {
  api::dto::ControlResponse response;
  switch (command) {
    case ControlCommand::Ping:
      response.ok = true;
      response.ws_port = context.ws_port;
      break;
    case ControlCommand::OpenUi:
    case ControlCommand::Shutdown: {
      RuntimeCommand queued = command == ControlCommand::OpenUi ? RuntimeCommand{RuntimeCommand::OpenUi{}}
                                                                : RuntimeCommand{RuntimeCommand::Shutdown{}};
      if (auto sent = context.commands.send(std::move(queued)); !sent) {
        response.message = fmt::format("failed to queue {}: {}", to_string(command), sent.error());
      } else {
        response.ok = true;
      }
      break;
    }
  }
  return response;
}

asio::awaitable<common::Status> handle_connection(tcp::socket socket, ConnectionContext context) {
  using namespace asio::experimental::awaitable_operators;
  std::string buffer;
  boost::system::error_code read_error;
  asio::steady_timer deadline(socket.get_executor(), kRequestReadTimeout);
  auto outcome = co_await (asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxRequestBytes), '\n',
                                                  asio::redirect_error(asio::use_awaitable, read_error)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return common::fail("Timed out reading control request");
  if (read_error == asio::error::not_found) {
    co_return common::fail(fmt::format("Control request exceeds {} bytes", kMaxRequestBytes));
  }
  if (read_error && read_error != asio::error::eof) co_return common::fail(read_error.message());
  if (buffer.empty()) co_return common::Status{};  // closed without a request: nothing to say

  std::string_view line = buffer;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf + 1);
  if (!common::valid_utf8(line)) co_return common::fail("stream did not contain valid UTF-8");
  auto request = parse_request(line);
  if (!request) co_return common::fail(fmt::format("Invalid control request: {}", request.error()));

  std::string reply = serialize_response(execute_command(request->command, context)) + "\n";
  boost::system::error_code write_error;
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, write_error));
  if (write_error) co_return common::fail(write_error.message());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return common::Status{};
}

asio::awaitable<common::Status> run_accept_loop(tcp::acceptor& acceptor, CommandSender commands, uint16_t ws_port) {
  // Connections run on strands of the whole runtime, not on the acceptor's own executor (which may
  // itself be a strand), so that one slow connection never holds up another.
  asio::any_io_executor base = acceptor.get_executor();
  if (const auto* strand = base.target<asio::strand<asio::io_context::executor_type>>()) {
    base = strand->get_inner_executor();
  }
  platform::SameUserGate gate;
  platform::RetryingAccept accepting(acceptor, kLogTarget, "[control]");
  for (;;) {
    // Each connection gets a strand of its own so its read and its time-out never race.
    auto strand = asio::make_strand(base);
    tcp::socket socket(strand);
    if (auto closed = co_await accepting.next(socket)) co_return common::fail(closed.message());
    boost::system::error_code ec;
    std::string peer;
    if (auto endpoint = socket.remote_endpoint(ec); !ec) {
      peer = fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
    }
    // Another local user must not shut Core down or learn its WebSocket port: a peer of another
    // user, or one whose owner cannot be looked up, is closed unread.
    if (auto verdict = gate.check(socket.native_handle()); !verdict.admitted) {
      if (verdict.warn) {
        logger::warn(kLogTarget, fmt::format("[control] {}", verdict.refused),
                     {{"peer", peer}, {"reason", verdict.reason}});
      }
      socket.close(ec);
      continue;
    }
    asio::co_spawn(
        strand,
        [](tcp::socket s, ConnectionContext ctx, std::string peer) -> asio::awaitable<void> {
          auto served = co_await handle_connection(std::move(s), std::move(ctx));
          if (!served)
            logger::warn(kLogTarget, "[control] connection failed", {{"peer", peer}, {"err", served.error()}});
        }(std::move(socket), ConnectionContext{commands, ws_port}, std::move(peer)),
        asio::detached);
  }
}

common::Result<api::dto::ControlResponse> send_request(ControlCommand command, std::chrono::milliseconds timeout,
                                                       uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return common::fail(fmt::format("Failed to connect to core control socket: {}", errno_text()));
  if (auto connected = platform::connect_loopback(fd.get(), port, timeout); !connected) {
    return common::fail(fmt::format("Failed to connect to core control socket: {}", connected.error()));
  }
  if (auto s = platform::set_socket_timeout(fd.get(), SO_RCVTIMEO, timeout); !s) {
    return common::fail(fmt::format("Failed to set control read timeout: {}", s.error()));
  }
  if (auto s = platform::set_socket_timeout(fd.get(), SO_SNDTIMEO, timeout); !s) {
    return common::fail(fmt::format("Failed to set control write timeout: {}", s.error()));
  }
  if (auto s = platform::send_all(fd.get(), serialize_request(ControlRequest{command})); !s) {
    return common::fail(fmt::format("Failed to write control request: {}", s.error()));
  }
  if (auto s = platform::send_all(fd.get(), "\n"); !s) {
    return common::fail(fmt::format("Failed to write control request newline: {}", s.error()));
  }
  auto line = platform::read_line(fd.get(), kMaxRequestBytes);
  if (!line) return common::fail(fmt::format("Failed to read control response: {}", line.error()));
  if (line->empty()) return common::fail("Core control socket closed without response");
  auto response = parse_response(*line);
  if (!response) return common::fail(fmt::format("Invalid control response: {}", response.error()));
  return std::move(*response);
}

common::Result<uint16_t> ping(std::chrono::milliseconds timeout, uint16_t port) {
  auto response = send_request(ControlCommand::Ping, timeout, port);
  if (!response) return std::move(response).take_error();
  if (!response->ok) return common::fail(response->message.value_or("control ping failed"));
  if (!response->ws_port) return common::fail("control ping response missing wsPort");
  return *response->ws_port;
}

}  // namespace runtime::control
