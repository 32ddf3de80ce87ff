#pragma once
// The accept loop and the life of one client connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/server.h"

namespace server {

// Accepts connections until the acceptor is closed or the runtime stops; each connection runs
// on a strand of its own.
boost::asio::awaitable<void> run_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                             std::shared_ptr<HandlerContext> ctx, ServerOptions options);

// Handshake, then the read loop with its writer and event forwarder, then the close sequence.
boost::asio::awaitable<void> handle_ws_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<HandlerContext> ctx, ServerOptions options);

}  // namespace server
