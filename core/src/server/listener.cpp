// Binding the loopback listener and starting the accept loop.

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "logger/log.h"
#include "platform/cloexec_socket.h"
#include "server/connection.h"
#include "server/server.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

common::Result<uint16_t> start_ws_server(asio::io_context& io, std::shared_ptr<HandlerContext> ctx,
                                         ServerOptions options) {
  if (!ctx || !ctx->devices || !ctx->broadcaster || !ctx->shortcuts || !ctx->startup || !ctx->capture) {
    return common::fail("Failed to bind WS server: incomplete handler context");
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto ec = platform::listen_cloexec(acceptor, endpoint, asio::socket_base::max_listen_connections);
  uint16_t port = 0;
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (!ec) {
    logger::info("core_lib::server", fmt::format("[ws] Listening on 127.0.0.1:{}", port));
    asio::co_spawn(io, run_accept_loop(std::move(acceptor), std::move(ctx), options), asio::detached);
    return port;
  }
  return common::fail(fmt::format("Failed to bind WS server: {}", ec.message()));
}

}  // namespace server
