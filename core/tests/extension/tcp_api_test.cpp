// The TCP client of extensions against peers the tests start on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"
#include "extension/api_fixture.h"
#include "extension/host.h"

namespace extension_test {
namespace {

// A listener on 127.0.0.1 with an ephemeral port; connections wait in its backlog until taken.
class TcpPeer {
 public:
  TcpPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof(address);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
  }
  uint16_t port() const { return port_; }
  // The next connection (a generous bound, so a fault fails instead of hanging).
  common::UniqueFd take() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return common::UniqueFd(-1);
    return common::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  void close() { listener_.close(); }

 private:
  common::UniqueFd listener_;
  uint16_t port_ = 0;
};

void send_all(int fd, std::string_view data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything the peer receives until the other side closes.
std::string receive_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return out + "<no end>";
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

class ExtensionTcp : public ExtensionApi {
 protected:
  std::unique_ptr<Script> tcp_script() { return script("net", R"(["network:tcp"])"); }
  TcpPeer peer;
};

TEST_F(ExtensionTcp, HandlesCountFromOneAndAFailedConnectUsesNone) {
  auto s = tcp_script();
  const auto port = peer.port();
  EXPECT_EQ(s->eval(fmt::format("ext.net.tcp.connect({{host = ' 127.0.0.1 ', port = {}}})", port)), 1);
  TcpPeer closed;
  closed.close();
  s->message_of(fmt::format("ext.tcp_connect('127.0.0.1', {})", closed.port()));
  EXPECT_EQ(s->eval(fmt::format("ext.tcp_connect('127.0.0.1', {})", port)), 2);
  s->eval("ext.tcp_close(1)");
  EXPECT_EQ(s->message_of("ext.tcp_close(1)"), "Invalid connection handle 1");
  EXPECT_EQ(s->message_of("ext.tcp_recv(1, 10)"), "Invalid connection handle 1");
  EXPECT_EQ(s->eval(fmt::format("ext.tcp_connect('127.0.0.1', {})", port)), 3);
}

TEST_F(ExtensionTcp, OptionErrors) {
  auto s = tcp_script();
  struct Case {
    std::string options;
    std::string error;
  };
  const Case cases[] = {
      {"{port = 1}", "error converting Lua nil to String (expected string or number)"},
      {"{host = '   ', port = 1}", "host is required"},
      {"{host = 'h'}", "error converting Lua nil to i64 (expected number or string coercible to number)"},
      {"{host = 'h', port = 65536}", "port must be between 0 and 65535"},
      {"{host = 'h', port = -1}", "port must be between 0 and 65535"},
      {"{host = 'h', port = 0}", "port must be greater than 0"},
      {"{host = 'h', port = 1, connect_timeout_ms = -1}", "connect_timeout_ms must be >= 0"},
      {"{host = 'h', port = 1, timeout_ms = -1}", "connect_timeout_ms must be >= 0"},
      {"{host = 'h', port = 1, read_timeout_ms = -5}", "read_timeout_ms must be >= 0"},
      {"{host = 'h', port = 1, write_timeout_ms = -5}", "write_timeout_ms must be >= 0"},
      {"{host = 'h', port = 1, read_timeout_ms = {}}",
       "error converting Lua table to i64 (expected number or string coercible to number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(s->message_of("ext.net.tcp.connect(" + c.options + ")"), c.error);
  }
  // An explicit connect time-out makes a negative `timeout_ms` irrelevant.
  EXPECT_EQ(s->eval(fmt::format("ext.net.tcp.connect({{host = '127.0.0.1', port = {}, connect_timeout_ms = 100,"
                                " timeout_ms = -1}})",
                                peer.port())),
            1);
  EXPECT_EQ(s->message_of("ext.tcp_connect('127.0.0.1', 70000)"),
            "bad argument #2: error converting Lua number to u16 (out of range)");
  EXPECT_EQ(s->message_of("ext.tcp_recv(1, -1)"),
            "bad argument #2: error converting Lua number to usize (out of range)");
  EXPECT_EQ(s->message_of("ext.tcp_recv_exact(1, 16777217)"),
            "TCP read_exact failed: length 16777217 exceeds 16777216");
}

TEST_F(ExtensionTcp, RefusedConnectsNameTheAddressOrTheHostAsGiven) {
  peer.close();
  auto s = tcp_script();
  const std::string refused = common::os_error_text(ECONNREFUSED);
  EXPECT_EQ(s->message_of(fmt::format("ext.tcp_connect('127.0.0.1', {})", peer.port())),
            fmt::format("TCP connect to 127.0.0.1:{} failed: {}", peer.port(), refused));
  EXPECT_EQ(s->message_of(fmt::format("ext.tcp_connect('[::1]', {}, 100)", peer.port())),
            fmt::format("TCP connect to [::1]:{} failed: {}", peer.port(), refused));
  EXPECT_EQ(s->message_of(fmt::format("ext.net.tcp.connect({{host = '127.0.0.1', port = {}, connect_timeout_ms = 0}})",
                                      peer.port())),
            fmt::format("TCP connect to 127.0.0.1:{} failed: {}", peer.port(), refused));
  auto unresolved = s->message_of(fmt::format("ext.tcp_connect(' 127.0.0.1', {})", peer.port()));
  EXPECT_TRUE(unresolved.starts_with(fmt::format("Failed to resolve ' 127.0.0.1:{}': ", peer.port()))) << unresolved;
}

TEST_F(ExtensionTcp, BytesRoundTripAndReadsEndAtThePeersClose) {
  auto s = tcp_script();
  s->eval(fmt::format("ext.tcp_connect('127.0.0.1', {})", peer.port()));
  auto remote = peer.take();
  ASSERT_GE(remote.get(), 0);

  const std::string bytes("\0\x01\x7f\x80\xff zero", 10);
  EXPECT_EQ(s->eval("ext.net.tcp.write_all(1, '\\0\\1\\127\\128\\255 zero')"), 10);
  char received[10];
  ASSERT_EQ(::recv(remote.get(), received, sizeof(received), MSG_WAITALL), 10);
  EXPECT_EQ(std::string(received, 10), bytes);

  send_all(remote.get(), bytes);
  EXPECT_EQ(s->eval("ext.tcp_recv_exact(1, 10) == '\\0\\1\\127\\128\\255 zero'"), true);
  EXPECT_EQ(s->eval("ext.tcp_recv(1, 0)"), "");
  // A script-chosen size far beyond memory is no allocation of that size: one receive gives what came.
  send_all(remote.get(), "small");
  EXPECT_EQ(s->eval("ext.tcp_recv(1, 1 << 50)"), "small");

  remote.close();
  EXPECT_EQ(s->eval("ext.tcp_recv(1, 100)"), "");
  EXPECT_EQ(s->message_of("ext.tcp_recv_exact(1, 1)"), "TCP read_exact failed: failed to fill whole buffer");
  // A failed read leaves the connection in the table.
  EXPECT_EQ(s->eval("ext.tcp_recv(1, 100)"), "");
}

TEST_F(ExtensionTcp, TimeOutsApplyPerConnectionUnlessTheCallSaysOtherwise) {
  auto s = tcp_script();
  s->eval(fmt::format("ext.net.tcp.connect({{host = '127.0.0.1', port = {}, read_timeout_ms = 1}})", peer.port()));
  auto remote = peer.take();
  ASSERT_GE(remote.get(), 0);
  const std::string timed_out = "TCP read failed: " + common::os_error_text(EAGAIN);
  EXPECT_EQ(s->message_of("ext.tcp_recv(1, 100)"), timed_out);
  EXPECT_EQ(s->message_of("ext.tcp_recv(1, 100, 1)"), timed_out);
  // A per-call 0 waits without limit, whatever the connection says.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send_all(remote.get(), "late");
  });
  EXPECT_EQ(s->eval("ext.tcp_recv(1, 100, 0)"), "late");
  later.join();
}

TEST_F(ExtensionTcp, TheStopSignalEndsAWaitingRead) {
  auto s = tcp_script();
  s->eval(fmt::format("ext.tcp_connect('127.0.0.1', {})", peer.port()));
  auto remote = peer.take();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal->raise();
  });
  EXPECT_EQ(s->message_of("ext.tcp_recv(1, 100)"), "Extension is stopping");
  stopper.join();
}

TEST_F(ExtensionTcp, OnStopStillUsesItsConnectionWhichIsClosedAfter) {
  add_extension("talker",
                fmt::format(R"(
    local h = ext.tcp_connect('127.0.0.1', {})
    ext.page_emit('connected')
    return {{ on_stop = function() ext.tcp_write_all(h, 'bye') end }})",
                            peer.port()),
                R"(["network"])");
  load_registry();
  plugin::extension::ExtensionManager extensions(devices, emitter);
  extensions.start_extension_by_id("talker");
  ASSERT_TRUE(emitter->wait_for("ext-page-message:talker"));
  auto remote = peer.take();
  ASSERT_GE(remote.get(), 0);
  extensions.stop_extension("talker");
  EXPECT_EQ(receive_to_end(remote.get()), "bye");
}

}  // namespace
}  // namespace extension_test
