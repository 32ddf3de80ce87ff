#pragma once
// The accept policy of Core's servers. Out of file descriptors (or kernel memory) a waiting
// connection stays queued and every accept fails at once; that passes, so a server must neither
// end nor spin on it: the failure is logged once while it lasts, and accepting goes on after a
// pause. Only a closed listener ends a server's accept loop.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// One per accept loop; accepts close-on-exec (platform/cloexec_socket.h).
class RetryingAccept {
 public:
  // A failure is logged as "<log_prefix> Accept error: <reason>" with `log_target`.
  RetryingAccept(boost::asio::ip::tcp::acceptor& acceptor, std::string_view log_target, std::string_view log_prefix);

  // Waits for the next connection and gives it to `socket` (which must be closed). Completes with
  // an error only once the listener is closed: operation_aborted when it was closed meanwhile.
  boost::asio::awaitable<boost::system::error_code> next(boost::asio::ip::tcp::socket& socket);

 private:
  boost::asio::ip::tcp::acceptor& acceptor_;
  std::string log_target_;
  std::string log_prefix_;
  boost::asio::steady_timer pause_;
  boost::system::error_code last_error_;  // of the failure going on; logged already
};

}  // namespace platform
