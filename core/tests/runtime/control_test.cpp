#include "runtime/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "entry/core_main.h"
#include "support/capture_log.h"
#include "support/descriptor_limit.h"
#include "support/eventually.h"
#include "support/hang_guard.h"
#include "support/other_user.h"

namespace runtime::control {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A plain client socket to the server under test; every read ends at the hang guard.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : RawClient() { connect(port); }
  // Not connected yet: the socket exists, connect() takes no further descriptor.
  RawClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{test_support::kHangGuard.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }

  void connect(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  // Whether all of `bytes` went out.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server writes until it closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// The control server on an ephemeral port, run by two threads.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = bind_listener(0);
    ASSERT_TRUE(listener) << listener.error();
    port_ = *listener->local_port();
    acceptor_.emplace(io_);
    acceptor_->assign(asio::ip::tcp::v4(), listener->release());
    auto [tx, rx] = common::make_channel<RuntimeCommand>();
    commands_.emplace(std::move(rx));
    asio::co_spawn(
        io_,
        [](asio::ip::tcp::acceptor& a, CommandSender tx) -> asio::awaitable<void> {
          (void)co_await run_accept_loop(a, std::move(tx), 4321);
        }(*acceptor_, std::move(tx)),
        asio::detached);
    std::atomic<size_t> started = 0;
    for (auto& t : threads_) {
      t = std::thread([this, &started] {
        ++started;
        io_.run();
      });
    }
    // Started before any test runs out of descriptors: a thread's start needs some under the sanitizers.
    ASSERT_TRUE(test_support::eventually([&] { return started == std::size(threads_); }));
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::optional<RuntimeCommand> next_command() {
    auto got = commands_->receive_for(test_support::kHangGuard);
    if (auto* c = std::get_if<RuntimeCommand>(&got)) return *c;
    return std::nullopt;
  }

  asio::io_context io_;
  // The threads run until the test ends, whether the server still runs or not.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<CommandReceiver> commands_;
  uint16_t port_ = 0;
  std::thread threads_[2];
};

TEST_F(ControlServerTest, PingAnswersWithThePortAndIgnoresExtraMembers) {
  auto response = send_request(ControlCommand::Ping, test_support::kHangGuard, port_);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(serialize_response(*response), R"({"ok":true,"wsPort":4321})");
  RawClient raw(port_);
  ASSERT_TRUE(raw.send("  {\"command\":\"ping\",\"id\":7}  \r\n"));
  EXPECT_EQ(raw.read_all(), "{\"ok\":true,\"wsPort\":4321}\n");
}

TEST_F(ControlServerTest, OpenUiAndShutdownAreQueuedForTheMainLoop) {
  EXPECT_EQ(ping(test_support::kHangGuard, port_).value(), 4321);
  auto open = send_request(ControlCommand::OpenUi, test_support::kHangGuard, port_);
  ASSERT_TRUE(open);
  EXPECT_EQ(serialize_response(*open), R"({"ok":true})");
  auto cmd = next_command();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(std::holds_alternative<RuntimeCommand::OpenUi>(cmd->value));

  // Without a line feed: the end of the stream ends the request.
  RawClient raw(port_);
  ASSERT_TRUE(raw.send(R"({"command":"shutdown"})"));
  raw.shutdown_write();
  EXPECT_EQ(raw.read_all(), "{\"ok\":true}\n");
  cmd = next_command();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(std::holds_alternative<RuntimeCommand::Shutdown>(cmd->value));
}

TEST_F(ControlServerTest, QueueingFailsOnceTheMainLoopIsGone) {
  commands_.reset();
  auto open = send_request(ControlCommand::OpenUi, test_support::kHangGuard, port_);
  ASSERT_TRUE(open);
  EXPECT_EQ(serialize_response(*open), R"({"ok":false,"message":"failed to queue open_ui: channel closed"})");
  EXPECT_EQ(ping(test_support::kHangGuard, port_).value(), 4321) << "ping does not need the main loop";
}

TEST_F(ControlServerTest, UnreadableRequestsGetNoReply) {
  const std::string oversized(kMaxRequestBytes + 10, 'x');
  const std::string cases[] = {
      "\n",
      "{}\n",
      "{\"command\":\"PING\"}\n",
      "{\"command\":\"open-ui\"}\n",
      "{\"command\":\"ping\",\"command\":\"ping\"}\n",
      "not json\n",
      "{\"command\":\"ping\xff\"}\n",
      oversized,
  };
  for (const auto& request : cases) {
    RawClient raw(port_);
    // The server stops reading an oversized request at its limit and may close before the rest is out.
    (void)raw.send(request);
    EXPECT_EQ(raw.read_all(), "") << request.substr(0, 40);
  }
}

TEST_F(ControlServerTest, OnlyTheFirstOfTwoLinesIsAnswered) {
  RawClient raw(port_);
  ASSERT_TRUE(raw.send("{\"command\":\"ping\"}\n{\"command\":\"shutdown\"}\n"));
  EXPECT_EQ(raw.read_all(), "{\"ok\":true,\"wsPort\":4321}\n");
  EXPECT_FALSE(commands_->receive_for(200ms).index() == 0) << "the second line was never read";
}

TEST_F(ControlServerTest, ASilentClientIsDisconnectedWhileOthersAreServed) {
  RawClient silent(port_);
  EXPECT_EQ(ping(test_support::kHangGuard, port_).value(), 4321);
  // The read time-out closes the silent connection without a reply.
  EXPECT_EQ(silent.read_all(), "");
}

TEST_F(ControlServerTest, AnotherUserIsClosedUnreadWithOneWarning) {
  auto& log = test_support::capture_log();
  log.take_entries();
  for (int round = 0; round < 2; ++round) {
    auto reply = test_support::talk_as_other_user(port_, "{\"command\":\"shutdown\"}\n");
    if (reply.skipped) GTEST_SKIP() << *reply.skipped;
    ASSERT_TRUE(reply.connected);
    EXPECT_EQ(reply.received, "") << "round " << round;
  }
  EXPECT_FALSE(commands_->receive_for(200ms).index() == 0) << "nothing was queued";
  EXPECT_EQ(ping(test_support::kHangGuard, port_).value(), 4321) << "its own user is still served";
  std::vector<test_support::CaptureLog::Entry> refusals;
  for (auto& entry : log.take_entries()) {
    if (entry.message == "[control] Refused a connection of another user") refusals.push_back(entry);
  }
  ASSERT_EQ(refusals.size(), 1U) << "one warning per user";
  EXPECT_EQ(refusals[0].level, logger::Level::Warn);
  EXPECT_EQ(refusals[0].fields["reason"], "peer runs as uid 65534");
}

// Out of descriptors a waiting connection cannot be accepted and every try fails at once: the
// server logs it once while it lasts, keeps its listener and answers the connection once
// descriptors are free again.
TEST_F(ControlServerTest, AnAcceptOutOfDescriptorsIsLoggedOnceAndTheRequestAnsweredAfter) {
  // Served first, so the loop runs and whatever its calls do once on their first use, which may open
  // files of their own, is behind it. The server's end of that connection must be closed before
  // the limit, or it would leave a descriptor free under it.
  // (The lowest free descriptor is no sign of that: the client's end, closed first, was the lower.)
  const size_t open = test_support::open_descriptor_count();
  EXPECT_EQ(ping(test_support::kHangGuard, port_).value(), 4321);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::open_descriptor_count() == open; }));
  // The same holds for the error's text and a log line.
  EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
  auto& log = test_support::capture_log();
  logger::info("test", "out of descriptors next");
  const std::string_view line = "[control] Accept error: Too many open files";
  const size_t logged = log.count_containing(line);
  RawClient waiting;
  bool failed = false;  // asserted after the limit: a failure's report needs descriptors
  {
    test_support::DescriptorLimit none(0);
    waiting.connect(port_);  // waits in the backlog
    failed = test_support::eventually([&] { return log.count_containing(line) > logged; });
    if (failed) std::this_thread::sleep_for(300ms);  // many tries of the accept
  }
  ASSERT_TRUE(failed) << "no accept error was logged";
  EXPECT_EQ(log.count_containing(line), logged + 1);
  ASSERT_TRUE(waiting.send("{\"command\":\"ping\"}\n"));
  EXPECT_EQ(waiting.read_all(), "{\"ok\":true,\"wsPort\":4321}\n");
  EXPECT_EQ(ping(test_support::kHangGuard, port_).value(), 4321);
}

// A one-shot server that answers the request line with a fixed reply, for the client side. It
// reads the whole line first and lets the client close first: a socket closed with request bytes
// unread sends a reset, which can reach the client before it has read the reply.
class FixedReplyServer {
 public:
  explicit FixedReplyServer(std::string reply) : reply_(std::move(reply)) {
    auto listener = bind_listener(0);
    port_ = *listener->local_port();
    fd_ = listener->release();
    thread_ = std::thread([this] { serve_once(); });
  }
  ~FixedReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a server still waiting for its client
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve_once() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{test_support::kHangGuard.count(), 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    std::string request;
    while (request.find('\n') == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ControlClientTest, PingReportsWhatTheReplyLacks) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"{\"ok\":true}\n", "control ping response missing wsPort"},
      {"{\"ok\":false}\n", "control ping failed"},
      {"{\"ok\":false,\"message\":\"busy\"}\n", "busy"},
      {"{\"ok\":true,\"message\":null,\"wsPort\":null}\n", "control ping response missing wsPort"},
      {"", "Core control socket closed without response"},
  };
  for (const auto& c : cases) {
    FixedReplyServer server(c.reply);
    auto port = ping(test_support::kHangGuard, server.port());
    ASSERT_FALSE(port) << c.reply;
    EXPECT_EQ(port.error(), c.error);
  }
  FixedReplyServer no_ok("{\"wsPort\":5}\n");
  auto invalid = ping(test_support::kHangGuard, no_ok.port());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().rfind("Invalid control response: missing field `ok`", 0), 0u) << invalid.error();
  FixedReplyServer good(" {\"ok\":true,\"wsPort\":5} \r\n");
  EXPECT_EQ(ping(test_support::kHangGuard, good.port()).value(), 5);
}

TEST(ControlClientTest, NothingListeningIsAConnectError) {
  auto listener = bind_listener(0);
  uint16_t port = *listener->local_port();
  listener = bind_listener(0);  // closes the first socket: its port is free again
  auto response = send_request(ControlCommand::Ping, 500ms, port);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().rfind("Failed to connect to core control socket: ", 0), 0u) << response.error();
}

TEST(ControlBindTest, ASecondBindOfTheSamePortFails) {
  auto first = bind_listener(0);
  ASSERT_TRUE(first);
  auto second = bind_listener(*first->local_port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("Failed to bind core control socket: ", 0), 0u) << second.error();
}

// A second Core start: the running one answers its ping, so its port is announced instead.
TEST_F(ControlServerTest, ASecondCoreFindsTheRunningOne) {
  auto claim = entry::claim_single_instance({test_support::kHangGuard, test_support::kHangGuard}, port_);
  ASSERT_TRUE(std::holds_alternative<uint16_t>(claim));
  EXPECT_EQ(std::get<uint16_t>(claim), 4321);
}

TEST(SingleInstanceTest, APortHeldBySomethingThatNeverAnswersGivesTheBindError) {
  auto squatter = bind_listener(0);
  ASSERT_TRUE(squatter) << squatter.error();
  auto claim = entry::claim_single_instance({100ms, 400ms}, *squatter->local_port());
  ASSERT_TRUE(std::holds_alternative<std::string>(claim));
  EXPECT_EQ(std::get<std::string>(claim).rfind("Failed to bind core control socket: ", 0), 0u);
}

TEST(SingleInstanceTest, AFreePortIsTaken) {
  uint16_t port = 0;
  {
    auto probe = bind_listener(0);
    ASSERT_TRUE(probe);
    port = *probe->local_port();
  }
  auto claim = entry::claim_single_instance({100ms, 100ms}, port);
  ASSERT_TRUE(std::holds_alternative<ControlListener>(claim));
  EXPECT_EQ(*std::get<ControlListener>(claim).local_port(), port);
}

}  // namespace
}  // namespace runtime::control
