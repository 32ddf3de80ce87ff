#include "support/ws_client.h"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::deque<WsFrame> inbox;
  unsigned status = 0;
  bool reading = false;
  bool open = false;

  // Runs the client's own I/O until `done` holds or the time is up.
  template <class Done>
  bool run_until(std::chrono::milliseconds timeout, Done done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      io.restart();
      if (io.run_one_until(deadline) == 0) break;  // time is up, or nothing is pending
    }
    return done();
  }

  // Keeps one read outstanding for the life of the connection; frames land in the inbox.
  void start_read() {
    reading = true;
    ws->async_read(buffer, [this](beast::error_code ec, size_t) {
      if (ec) {
        reading = false;
        open = false;
        inbox.push_back(WsFrame{WsFrame::Kind::Closed, ec.message()});
        return;
      }
      WsFrame frame{ws->got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                    beast::buffers_to_string(buffer.data())};
      buffer.consume(buffer.size());
      inbox.push_back(std::move(frame));
      start_read();
    });
  }

  common::Status write(std::string_view data, bool text) {
    if (!open) return common::fail("not connected");
    ws->text(text);
    bool done = false;
    beast::error_code result;
    ws->async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(kHangGuard, [&] { return done; })) return common::fail("write timed out");
    if (result) return common::fail(result.message());
    return {};
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
  if (impl_->ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
    impl_->io.restart();
    impl_->io.poll();
  }
}

common::Status WsClient::connect(uint16_t port, const WsConnectOptions& options) {
  auto& d = *impl_;
  d.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(d.io);
  d.inbox.clear();
  d.status = 0;
  beast::error_code ec;
  beast::get_lowest_layer(*d.ws).socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return common::fail(fmt::format("connect failed: {}", ec.message()));
  beast::get_lowest_layer(*d.ws).socket().set_option(tcp::no_delay(true), ec);

  if (options.origin) {
    d.ws->set_option(websocket::stream_base::decorator([origin = *options.origin](websocket::request_type& request) {
      request.set(beast::http::field::origin, origin);
    }));
  }
  const std::string host = options.host.value_or(fmt::format("127.0.0.1:{}", port));
  websocket::response_type response;
  bool done = false;
  d.ws->async_handshake(response, host, options.target, [&](beast::error_code result) {
    ec = result;
    done = true;
  });
  if (!d.run_until(options.timeout, [&] { return done; })) {
    beast::get_lowest_layer(*d.ws).socket().close(ec);
    d.run_until(std::chrono::seconds(1), [&] { return done; });
    return common::fail("handshake timed out");
  }
  d.status = response.result_int();
  if (ec) return common::fail(fmt::format("handshake failed ({}): {}", d.status, ec.message()));

  d.ws->control_callback([&d](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) d.inbox.push_back(WsFrame{WsFrame::Kind::Pong, std::string(payload)});
  });
  d.open = true;
  d.start_read();
  return {};
}

unsigned WsClient::handshake_status() const { return impl_->status; }

common::Status WsClient::send_text(std::string_view text) { return impl_->write(text, true); }

common::Status WsClient::send_binary(std::string_view data) { return impl_->write(data, false); }

common::Status WsClient::ping(std::string_view payload) {
  auto& d = *impl_;
  if (!d.open) return common::fail("not connected");
  bool done = false;
  beast::error_code result;
  d.ws->async_ping(websocket::ping_data(payload.data(), payload.data() + payload.size()), [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  if (!d.run_until(kHangGuard, [&] { return done; })) return common::fail("ping timed out");
  if (result) return common::fail(result.message());
  return {};
}

WsFrame WsClient::read_frame(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  d.run_until(timeout, [&] { return !d.inbox.empty(); });
  if (d.inbox.empty()) return WsFrame{WsFrame::Kind::Timeout, {}};
  WsFrame frame = std::move(d.inbox.front());
  d.inbox.pop_front();
  return frame;
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    WsFrame frame = read_frame(left);
    if (frame.kind == WsFrame::Kind::Text) return std::move(frame.data);
    if (frame.kind == WsFrame::Kind::Closed || frame.kind == WsFrame::Kind::Timeout) return std::nullopt;
  }
}

std::optional<nlohmann::json> WsClient::read_reply(std::chrono::milliseconds timeout,
                                                   std::vector<std::string>* events) {
  for (;;) {
    auto text = read_text(timeout);
    if (!text) return std::nullopt;
    auto message = nlohmann::json::parse(*text);
    if (message.contains("id")) return message;
    if (events != nullptr) events->push_back(message["params"]["event"].get<std::string>());
  }
}

void WsClient::close() {
  auto& d = *impl_;
  if (!d.ws) return;
  if (d.open) {
    bool done = false;
    d.ws->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    d.run_until(std::chrono::seconds(2), [&] { return done && !d.reading; });
  }
  d.open = false;
  beast::error_code ignored;
  beast::get_lowest_layer(*d.ws).socket().close(ignored);
  d.run_until(std::chrono::seconds(1), [&] { return !d.reading; });
}

bool WsClient::is_open() const { return impl_->open; }

}  // namespace test_support
