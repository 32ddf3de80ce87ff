// The server over real loopback sockets, driven by the test WebSocket client.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "resource/system_info/system_info.h"
#include "server/context_fixture.h"
#include "support/capture_log.h"
#include "support/descriptor_limit.h"
#include "support/eventually.h"
#include "support/fake_audio_capture.h"
#include "support/fake_devices.h"
#include "support/held_pool.h"
#include "support/other_user.h"
#include "support/ws_client.h"

namespace {

using test_support::WsClient;
using test_support::WsConnectOptions;
using test_support::WsFrame;

constexpr std::string_view kInitialDevices =
    R"({"jsonrpc":"2.0","method":"event","params":{"data":[],"event":"devices-changed"}})";

using test_support::eventually;

class WsServerTest : public ::testing::Test, protected server_test::ContextFixture {
 protected:
  void start(server::ServerOptions options = {}, int workers = 2) {
    test_support::capture_log();
    auto port = server::start_ws_server(io, ctx, options);
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = *port;
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    for (auto& t : threads) t.join();
  }

  // A connected client that has taken its initial devices-changed frame.
  std::unique_ptr<WsClient> client() {
    auto c = std::make_unique<WsClient>();
    auto status = c->connect(port_);
    EXPECT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(c->read_text(), kInitialDevices);
    return c;
  }

  std::string request(WsClient& c, std::string_view text,
                      std::chrono::milliseconds patience = test_support::kHangGuard) {
    EXPECT_TRUE(c.send_text(text).ok());
    return c.read_text(patience).value_or("<no reply>");
  }

  boost::asio::io_context io;
  std::vector<std::thread> threads;
  uint16_t port_ = 0;
};

TEST_F(WsServerTest, RepliesAndErrorsByteForByte) {
  start();
  auto c = client();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"get_devices"}])",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":"x","params":{}})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"id":{"z":[{"b":1,"a":0}],"y":true},"method":"nope"})",
       R"({"error":{"code":-1,"message":"Method not found: nope"},"id":{"y":true,"z":[{"a":0,"b":1}]},"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"set_locale"})",
       R"({"error":{"code":-1,"message":"Missing param: locale"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"get_devices"})", R"({"id":1,"jsonrpc":"2.0","result":[]})"},
      {R"({"id":-9007199254740993,"method":"get_linked_control"})",
       R"({"id":-9007199254740993,"jsonrpc":"2.0","result":{"enabled":false}})"},
  };
  for (const auto& [req, reply] : cases) EXPECT_EQ(request(*c, req), reply) << req;
}

TEST_F(WsServerTest, BackToBackRequestsAreAnsweredInOrder) {
  start();
  auto c = client();
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(c->send_text(fmt::format(R"({{"id":{},"method":"get_capture_fps"}})", i)).ok());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c->read_text(), fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":30}})", i));
}

TEST_F(WsServerTest, PingIsAnsweredAndBinaryFramesAreIgnored) {
  start();
  auto c = client();
  ASSERT_TRUE(c->ping("hello").ok());
  WsFrame pong = c->read_frame();
  EXPECT_EQ(pong.kind, WsFrame::Kind::Pong);
  EXPECT_EQ(pong.data, "hello");
  ASSERT_TRUE(c->send_binary(R"({"id":1,"method":"get_devices"})").ok());
  EXPECT_EQ(request(*c, R"({"id":2,"method":"get_devices"})"), R"({"id":2,"jsonrpc":"2.0","result":[]})");
}

TEST_F(WsServerTest, EveryClientGetsItsOwnDeviceListThenSharedEvents) {
  test_support::attach_fake(*ctx->devices, test_support::fake_state("COM1", {test_support::linear_output("o", 10)}));
  start();
  WsClient a, b;
  ASSERT_TRUE(a.connect(port_).ok());
  ASSERT_TRUE(b.connect(port_).ok());
  const std::string initial =
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"method", "event"},
                     {"params", {{"data", ctx->devices->list_devices()}, {"event", "devices-changed"}}}}
          .dump();
  EXPECT_EQ(a.read_text(), initial);
  EXPECT_EQ(b.read_text(), initial);
  ASSERT_TRUE(a.send_text(R"({"id":1,"method":"set_locale","params":{"locale":"de"}})").ok());
  const std::string event =
      R"({"jsonrpc":"2.0","method":"event","params":{"data":{"locale":"de"},"event":"locale-changed"}})";
  // The reply and the event travel separately, so either may come first.
  std::vector<std::string> got = {a.read_text().value_or(""), a.read_text().value_or("")};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":null})", event}));
  EXPECT_EQ(b.read_text(), event);
}

TEST_F(WsServerTest, AnOverlongLocaleIsRefusedAndDropsNoOtherClient) {
  start();
  auto a = client();
  auto b = client();
  const std::string huge =
      nlohmann::json{{"id", 1}, {"method", "set_locale"}, {"params", {{"locale", std::string(9'000'000, 'x')}}}}.dump();
  // Reading nine megabytes of JSON takes a while in the instrumented builds.
  EXPECT_EQ(
      request(*a, huge),
      R"({"error":{"code":-1,"message":"locale length 9000000 exceeds maximum 256 bytes"},"id":1,"jsonrpc":"2.0"})");
  ASSERT_TRUE(a->send_text(R"({"id":2,"method":"set_locale","params":{"locale":"de"}})").ok());
  EXPECT_EQ(b->read_text(),
            R"({"jsonrpc":"2.0","method":"event","params":{"data":{"locale":"de"},"event":"locale-changed"}})")
      << "the other client is still connected and got only the locale within the bound";
}

TEST_F(WsServerTest, ForeignOriginsAndHostsAreRefused) {
  start();
  const std::string local = fmt::format("127.0.0.1:{}", port_);
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    unsigned status;
  };
  const Case cases[] = {
      {"https://evil.example", std::nullopt, 403},
      {"http://localhost.evil.example:80", std::nullopt, 403},
      {"null", std::nullopt, 403},
      {std::nullopt, "evil.example", 403},
      {std::nullopt, fmt::format("localhost:{}", port_ + 1), 403},
      {"http://localhost:5173", std::nullopt, 101},
      {"tevra://localhost", fmt::format("localhost:{}", port_), 101},
      {std::nullopt, fmt::format("[::1]:{}", port_), 101},
  };
  for (const auto& c : cases) {
    WsClient ws;
    WsConnectOptions options;
    options.origin = c.origin;
    options.host = c.host;
    auto status = ws.connect(port_, options);
    EXPECT_EQ(ws.handshake_status(), c.status) << c.origin.value_or("-") << " " << c.host.value_or("-");
    EXPECT_EQ(status.ok(), c.status == 101);
    if (status.ok()) {
      EXPECT_EQ(ws.read_text(), kInitialDevices);
    }
  }
  EXPECT_GE(test_support::capture_log().count_containing("[ws] Handshake refused: "), 5u);
}

TEST_F(WsServerTest, AnotherUserIsClosedBeforeTheHandshakeWithOneWarning) {
  start();
  auto& log = test_support::capture_log();
  log.take_entries();
  const std::string upgrade = fmt::format(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port_);
  for (int round = 0; round < 2; ++round) {
    auto reply = test_support::talk_as_other_user(port_, upgrade);
    if (reply.skipped) GTEST_SKIP() << *reply.skipped;
    ASSERT_TRUE(reply.connected);
    EXPECT_EQ(reply.received, "") << "round " << round;
  }
  auto c = client();  // its own user is served as before
  EXPECT_EQ(request(*c, R"({"id":1,"method":"get_devices"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
  size_t refusals = 0;
  for (auto& entry : log.take_entries()) {
    if (entry.message != "[ws] Refused a connection of another user") continue;
    ++refusals;
    EXPECT_EQ(entry.fields["reason"], "peer runs as uid 65534");
  }
  EXPECT_EQ(refusals, 1U) << "one warning per user";
}

TEST_F(WsServerTest, FailedAndStalledHandshakesLeaveTheServerRunning) {
  server::ServerOptions options;
  // Short enough to wait out, long enough for a healthy client's handshake on a busy machine.
  options.handshake_timeout = std::chrono::milliseconds(1000);
  start(options);
  using boost::asio::ip::tcp;
  boost::asio::io_context local;
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port_);

  tcp::socket plain(local);
  plain.connect(endpoint);
  boost::asio::write(plain, boost::asio::buffer(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_)));
  std::string response(12, '\0');
  boost::asio::read(plain, boost::asio::buffer(response));
  EXPECT_EQ(response, "HTTP/1.1 400");

  tcp::socket silent(local);
  silent.connect(endpoint);
  char byte = 0;
  boost::system::error_code ec;
  silent.read_some(boost::asio::buffer(&byte, 1), ec);  // the server gives up and closes
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();

  auto c = client();
  EXPECT_EQ(request(*c, R"({"id":1,"method":"get_devices"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
  // The server logs after closing, so the line may trail the client's view of the close.
  EXPECT_TRUE(eventually([] { return test_support::capture_log().count_containing("[ws] Handshake failed: ") >= 2u; }));
}

// Sends far more events than the socket buffers hold, until `done` holds: a client that reads
// nothing fills its queue meanwhile and is dropped.
template <class Done>
void flood_until(server::EventBroadcaster& broadcaster, Done&& done) {
  const nlohmann::json payload = std::string(64 * 1024, 'x');
  for (int i = 0; i < 2000 && !done(); ++i) {
    broadcaster.emit("flood", payload);
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(WsServerTest, ClientThatStopsReadingIsDisconnected) {
  server::ServerOptions options;
  options.max_queued_bytes = 256 * 1024;
  options.max_queued_frames = 64;
  start(options);
  const std::string_view line = "[ws] Client is not reading its frames, disconnecting";
  const size_t logged = test_support::capture_log().count_containing(line);
  WsClient stalled;  // never reads after connecting
  ASSERT_TRUE(stalled.connect(port_).ok());
  ASSERT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 1; }));

  flood_until(*ctx->broadcaster, [&] { return ctx->broadcaster->receiver_count() == 0; });
  EXPECT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 0; }));
  EXPECT_EQ(test_support::capture_log().count_containing(line), logged + 1);

  auto fresh = client();
  EXPECT_EQ(request(*fresh, R"({"id":1,"method":"get_devices"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
}

// A device list larger than the bound of the queue, sent while a running effect's frames keep
// coming: the client that reads it stays, and one that reads nothing is still dropped for the
// frames that follow it.
TEST_F(WsServerTest, TheDeviceListSentOnConnectNeverCountsAsNotReading) {
  server::ServerOptions options;
  options.max_queued_bytes = 1u << 20;
  auto state = test_support::fake_state("COM1", {test_support::linear_output("o", 10)});
  state->description = std::string(2u << 20, 'd');
  test_support::attach_fake(*ctx->devices, state);
  start(options);
  const std::string_view dropped_line = "[ws] Client is not reading its frames, disconnecting";
  auto& log = test_support::capture_log();
  const size_t dropped_before = log.count_containing(dropped_line);

  std::jthread frames([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ctx->broadcaster->emit("device-led-update", nlohmann::json{{"port", "COM1"}, {"colors", "000000"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  {
    WsClient reader;
    ASSERT_TRUE(reader.connect(port_).ok());
    // A frame sent while the connection subscribed may come before the device list.
    std::optional<std::string> list;
    do {
      list = reader.read_text();
    } while (list && !list->ends_with(R"(,"event":"devices-changed"}})"));
    ASSERT_TRUE(list.has_value()) << "the client that reads was dropped";
    EXPECT_TRUE(list->starts_with(R"({"jsonrpc":"2.0","method":"event","params":{"data":[{)")) << list->substr(0, 80);
    EXPECT_GT(list->size(), options.max_queued_bytes);
    ASSERT_TRUE(reader.send_text(R"({"id":1,"method":"get_capture_fps"})").ok());
    auto reply = reader.read_reply();
    ASSERT_TRUE(reply.has_value()) << "the client that reads was dropped";
    EXPECT_EQ((*reply)["result"], 30);
    EXPECT_EQ(log.count_containing(dropped_line), dropped_before);
    reader.close();
  }
  frames.request_stop();
  frames.join();
  ASSERT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 0; }));

  WsClient stalled;  // never reads after connecting
  ASSERT_TRUE(stalled.connect(port_).ok());
  ASSERT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 1; }));
  flood_until(*ctx->broadcaster, [&] { return ctx->broadcaster->receiver_count() == 0; });
  EXPECT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 0; }));
  EXPECT_EQ(log.count_containing(dropped_line), dropped_before + 1);
}

// A client sends a slow request and a change behind it, then goes: the change it asked for still
// takes effect; only the replies are lost. It goes either by closing or by being dropped for not
// reading.
TEST_F(WsServerTest, RequestsReadBeforeTheClientWentStillRun) {
  test_support::HeldPool pool;
  ctx->blocking = pool.executor();
  server::ServerOptions options;
  options.max_queued_bytes = 256 * 1024;
  options.max_queued_frames = 64;
  start(options);
  enum class Gone { Closes, StopsReading };
  for (Gone gone : {Gone::Closes, Gone::StopsReading}) {
    SCOPED_TRACE(gone == Gone::Closes ? "closes" : "stops reading");
    ctx->devices->set_linked_control_enabled(false);
    pool.hold();
    auto& log = test_support::capture_log();
    const size_t closed_before = log.count_containing("[ws] Connection closed");
    const std::string_view dropped_line = "[ws] Client is not reading its frames";
    const size_t dropped_before = log.count_containing(dropped_line);
    WsClient c;
    ASSERT_TRUE(c.connect(port_).ok());
    ASSERT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 1; }));
    // reset_plugin is a blocking method: it waits in the held pool.
    ASSERT_TRUE(c.send_text(R"({"id":1,"method":"reset_plugin","params":{"pluginId":"x"}})").ok());
    ASSERT_TRUE(c.send_text(R"({"id":2,"method":"set_linked_control","params":{"enabled":true}})").ok());
    if (gone == Gone::Closes) {
      c.close();
      // The writer learns of the close from the next frame it fails to send; the pause lets it
      // before the slow request ends (what is checked below holds either way).
      ctx->broadcaster->emit("tick", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      flood_until(*ctx->broadcaster, [&] { return log.count_containing(dropped_line) > dropped_before; });
      ASSERT_GT(log.count_containing(dropped_line), dropped_before);
    }
    pool.release();
    ASSERT_TRUE(eventually([&] { return log.count_containing("[ws] Connection closed") > closed_before; }));
    EXPECT_TRUE(ctx->devices->linked_control_enabled());
    ASSERT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 0; }));
  }
}

TEST_F(WsServerTest, LaggingForwarderReportsTheLossAndKeepsTheConnection) {
  ctx->broadcaster = std::make_shared<server::EventBroadcaster>(4);
  start({}, 1);
  auto c = client();
  ASSERT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 1; }));
  const std::string_view line = "[ws] Client lagged, dropped 96 events";
  const size_t logged = test_support::capture_log().count_containing(line);

  // Hold the only runtime thread while more events are sent than the ring holds.
  std::promise<void> release;
  std::promise<void> held;
  boost::asio::post(io, [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  for (int i = 0; i < 100; ++i) ctx->broadcaster->send_frame("e" + std::to_string(i));
  release.set_value();

  for (int i = 96; i < 100; ++i) EXPECT_EQ(c->read_text(), "e" + std::to_string(i));
  EXPECT_EQ(test_support::capture_log().count_containing(line), logged + 1);
  EXPECT_EQ(request(*c, R"({"id":1,"method":"get_devices"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
}

TEST_F(WsServerTest, CloseFrameEndsTheConnection) {
  start();
  auto c = client();
  size_t before = test_support::capture_log().count_containing("[ws] Connection closed");
  c->close();
  EXPECT_TRUE(
      eventually([&] { return test_support::capture_log().count_containing("[ws] Connection closed") == before + 1; }));
  EXPECT_TRUE(eventually([&] { return ctx->broadcaster->receiver_count() == 0; }));
}

// Out of file descriptors, the accepted connection's owner cannot be looked up: the refusal says
// so, with the system's reason, instead of blaming another user.
TEST_F(WsServerTest, OutOfDescriptorsTheRefusalSaysWhy) {
  start();
  // Served first, so whatever the accept path does once on its first use, which may open files of
  // its own, is behind it.
  auto served = client();
  EXPECT_EQ(request(*served, R"({"id":1,"method":"get_devices"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
  auto& log = test_support::capture_log();
  log.take_entries();
  using boost::asio::ip::tcp;
  boost::asio::io_context local;
  tcp::socket s(local);
  s.open(tcp::v4());
  {
    test_support::DescriptorLimit one(1);  // the server's accept takes the last descriptor
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    char byte = 0;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&byte, 1), ec);  // the server closes it unread
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  }
  std::vector<test_support::CaptureLog::Entry> refusals;
  for (auto& entry : log.take_entries()) {
    if (entry.message.starts_with("[ws] Refused a connection")) refusals.push_back(entry);
  }
  ASSERT_EQ(refusals.size(), 1U);
  EXPECT_EQ(refusals[0].message, "[ws] Refused a connection whose owner could not be looked up");
  EXPECT_NE(refusals[0].fields["reason"].find("Too many open files"), std::string::npos)
      << refusals[0].fields["reason"];
  auto c = client();  // served again once descriptors are free
  EXPECT_EQ(request(*c, R"({"id":2,"method":"get_devices"})"), R"({"id":2,"jsonrpc":"2.0","result":[]})");
}

// Out of descriptors a waiting connection cannot even be accepted, and every try fails at once:
// the error is logged once while it lasts, not once per try, and the connection is served once
// descriptors are free again.
TEST_F(WsServerTest, AnAcceptOutOfDescriptorsIsLoggedOnceAndTheConnectionServedAfter) {
  start();
  auto served = client();
  EXPECT_EQ(request(*served, R"({"id":1,"method":"get_devices"})"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
  // The error's text is asked for once before: its first lookup may open files of its own.
  EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
  auto& log = test_support::capture_log();
  const std::string_view line = "[ws] Accept error: Too many open files";
  const size_t logged = log.count_containing(line);
  using boost::asio::ip::tcp;
  boost::asio::io_context local;
  tcp::socket s(local);
  s.open(tcp::v4());
  {
    test_support::DescriptorLimit none(0);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));  // waits in the backlog
    ASSERT_TRUE(eventually([&] { return log.count_containing(line) > logged; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many tries of the accept
  }
  EXPECT_EQ(log.count_containing(line), logged + 1);
  boost::asio::write(s, boost::asio::buffer(fmt::format(
                            "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                            port_)));
  std::string status(12, '\0');
  boost::asio::read(s, boost::asio::buffer(status));
  EXPECT_EQ(status, "HTTP/1.1 101");
}

// Pages opened while the sound server's first device lists are still awaited: their lists wait for
// them and hold up nobody else, on the I/O threads or in the pool of blocking methods (both as small
// as can be): a new client is served, a blocking method too, and a waiting page's ping is answered.
TEST_F(WsServerTest, AudioListsAwaitingTheFirstListsHoldUpNoOtherRequest) {
  boost::asio::thread_pool blocking(1);
  ctx->blocking = blocking.get_executor();
  auto audio = std::make_shared<test_support::FakeAudioCapture>();
  using resource::audio::AudioDeviceKind;
  audio->set_devices({{"Default Output", std::nullopt, resource::audio::kDefaultOutputIndex, AudioDeviceKind::Output},
                      {"Microphone", std::nullopt, 0, AudioDeviceKind::Input}});
  audio->hold_lists();
  // Whatever fails, the lists come before the I/O threads are joined.
  struct Release {
    test_support::FakeAudioCapture& audio;
    ~Release() { audio.release_lists(); }
  } release{*audio};
  ctx->audio = audio;
  start();
  auto a = client();
  auto b = client();
  const std::string list = R"({"id":1,"method":"get_audio_devices"})";
  ASSERT_TRUE(a->send_text(list).ok());
  ASSERT_TRUE(b->send_text(list).ok());
  ASSERT_TRUE(eventually([&] { return audio->waiting() == 2; }));

  auto c = client();
  EXPECT_EQ(request(*c, R"({"id":2,"method":"get_capture_fps"})"), R"({"id":2,"jsonrpc":"2.0","result":30})");
  EXPECT_EQ(request(*c, R"({"id":3,"method":"cancel_plugin_import","params":{"sessionId":"none"}})"),
            R"({"id":3,"jsonrpc":"2.0","result":null})");
  ASSERT_TRUE(a->ping("waiting").ok());
  WsFrame pong = a->read_frame();
  EXPECT_EQ(pong.kind, WsFrame::Kind::Pong);
  EXPECT_EQ(pong.data, "waiting");

  audio->release_lists();
  const std::string full = R"({"id":1,"jsonrpc":"2.0","result":[)"
                           R"({"index":4294967295,"kind":"Output","name":"Default Output"},)"
                           R"({"index":0,"kind":"Input","name":"Microphone"}]})";
  EXPECT_EQ(a->read_text(), full);
  EXPECT_EQ(b->read_text(), full);
}

TEST_F(WsServerTest, SystemInfoIsTheHostInventory) {
  start();
  auto c = client();
  auto reply = nlohmann::json::parse(request(*c, R"({"id":5,"method":"get_system_info"})"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"], resource::system_info::host_system_info().to_json());
  EXPECT_EQ(reply["result"]["os"]["platform"], "Linux");
  EXPECT_FALSE(reply["result"]["os"]["hostname"].get<std::string>().empty());
}

}  // namespace
