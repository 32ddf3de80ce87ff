#pragma once
// Listening and accepting without handing the socket to child processes. Asio opens and accepts
// sockets without close-on-exec, so a program Core starts (the GUI, a folder opener) would keep
// the listener and every client connection alive after Core let go of them: clients would see no
// close and the port would still accept. These open and accept close-on-exec from the start.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

// Opens `acceptor` (which must be closed), binds it to `endpoint` and listens.
boost::system::error_code listen_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint, int backlog);

// Waits for the next connection and gives it to `socket` (which must be closed). Completes with
// operation_aborted when the acceptor is closed meanwhile, like async_accept.
boost::asio::awaitable<boost::system::error_code> accept_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                                                 boost::asio::ip::tcp::socket& socket);

}  // namespace platform
