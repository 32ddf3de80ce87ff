#include "platform/retrying_accept.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/cloexec_socket.h"
#include "support/capture_log.h"
#include "support/descriptor_limit.h"
#include "support/eventually.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Closing the listener ends the accept, whether it waits for a connection or pauses between
// failed tries: shutdown, which closes the listener and waits for the server, must not wait for
// good on a loop that tries on.
TEST(RetryingAccept, AClosedListenerEndsItWhetherWaitingOrFailing) {
  auto& log = test_support::capture_log();
  // The error's text is asked for once before: its first lookup may open files of its own.
  EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "accepts failing" : "waiting");
    asio::io_context io;
    tcp::acceptor acceptor(io);
    ASSERT_FALSE(listen_cloexec(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0), 8));
    const auto endpoint = acceptor.local_endpoint();
    RetryingAccept accepting(acceptor, "test", "[test]");
    std::optional<boost::system::error_code> ended;
    tcp::socket accepted(io);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await accepting.next(accepted); }, asio::detached);
    std::thread runner([&] { io.run_for(30s); });  // the bound only guards against a hang

    tcp::socket client(io);
    client.open(tcp::v4());
    std::optional<test_support::DescriptorLimit> limit;
    if (failing) {
      const size_t logged = log.count_containing("[test] Accept error: Too many open files");
      limit.emplace(0);
      client.connect(endpoint);  // waits in the backlog
      EXPECT_TRUE(test_support::eventually(
          [&] { return log.count_containing("[test] Accept error: Too many open files") > logged; }));
    }
    asio::post(io, [&] { acceptor.close(); });
    runner.join();
    limit.reset();
    ASSERT_TRUE(ended) << "the accept went on after its listener was closed";
    EXPECT_TRUE(*ended) << "no connection was given";
    EXPECT_FALSE(accepted.is_open());
  }
}

}  // namespace
}  // namespace platform
