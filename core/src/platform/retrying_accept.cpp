#include "platform/retrying_accept.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/log.h"
#include "platform/cloexec_socket.h"

namespace platform {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

RetryingAccept::RetryingAccept(tcp::acceptor& acceptor, std::string_view log_target, std::string_view log_prefix)
    : acceptor_(acceptor), log_target_(log_target), log_prefix_(log_prefix), pause_(acceptor.get_executor()) {}

asio::awaitable<error_code> RetryingAccept::next(tcp::socket& socket) {
  for (;;) {
    auto ec = co_await accept_cloexec(acceptor_, socket);
    if (!ec) {
      last_error_ = {};
      co_return ec;
    }
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return ec;
    if (ec != last_error_) logger::error(log_target_, fmt::format("{} Accept error: {}", log_prefix_, ec.message()));
    last_error_ = ec;
    pause_.expires_after(kAcceptRetryPause);
    // A cancelled pause only tries sooner; a listener closed meanwhile ends the next try.
    (void)co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace platform
