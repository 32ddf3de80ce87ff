#include "platform/cloexec_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code errno_code() { return error_code(errno, boost::system::system_category()); }

}  // namespace

error_code listen_cloexec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, int backlog) {
  const auto protocol = endpoint.protocol();
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return errno_code();
  error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  return ec;
}

asio::awaitable<error_code> accept_cloexec(tcp::acceptor& acceptor, tcp::socket& socket) {
  error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return ec;
  // accept4 must never block the thread: with nothing pending it fails, and the loop waits.
  if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    // A connection reset while it waited in the queue is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errno_code();
    auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return waited;
  }
}

}  // namespace platform
