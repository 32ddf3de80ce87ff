#include "server/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logger/log.h"
#include "manager/devices.h"
#include "platform/peer_owner.h"
#include "platform/retrying_accept.h"
#include "server/broadcaster.h"
#include "server/handler/rpc.h"
#include "server/handshake.h"
#include "server/outgoing_queue.h"
#include "server/request_queue.h"
#include "server/strand.h"
#include "telemetry/telemetry.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::string_view kLogTarget = "core_lib::server";
constexpr auto kAwait = asio::as_tuple(use_awaitable);
// Requests read ahead while one is served; past that, the client's requests wait in the socket.
constexpr size_t kReadAheadRequests = 16;

void log_task_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger::error(kLogTarget, "[ws] Connection task failed", {{"err", e.what()}});
  }
}

// Lets the connection task wait for one of its helper tasks to finish (same strand).
class DoneSignal {
 public:
  explicit DoneSignal(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}
  void set() {
    done_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!done_) co_await timer_.async_wait(kAwait);
  }

 private:
  asio::steady_timer timer_;
  bool done_ = false;
};

// Everything the three tasks of one connection share; owned jointly so that whichever task
// frame goes last (also when the runtime is torn down) releases it.
struct Connection {
  Connection(websocket::stream<beast::tcp_stream> ws_, std::shared_ptr<HandlerContext> ctx_,
             const ServerOptions& options, asio::any_io_executor executor)
      : ws(std::move(ws_)),
        ctx(std::move(ctx_)),
        requests(executor, kReadAheadRequests),
        queue(executor, options.max_queued_bytes, options.max_queued_frames),
        server_done(executor),
        writer_done(executor),
        forwarder_done(executor) {}

  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<HandlerContext> ctx;
  RequestQueue requests;
  OutgoingQueue queue;
  std::unique_ptr<broadcaster::Receiver> receiver;
  DoneSignal server_done;
  DoneSignal writer_done;
  DoneSignal forwarder_done;
  bool dropped = false;  // disconnected for not reading

  // Queues one frame; a client whose queue is full is disconnected. False when the frame was
  // not queued and the producer should stop.
  bool push(OutgoingText text, OutgoingQueue::Bound bound = OutgoingQueue::Bound::Counted) {
    switch (queue.push(std::move(text), bound)) {
      case OutgoingQueue::Push::Queued: return true;
      case OutgoingQueue::Push::Closed: return false;
      case OutgoingQueue::Push::Full: break;
    }
    if (!dropped) {
      dropped = true;
      logger::warn(kLogTarget, "[ws] Client is not reading its frames, disconnecting",
                   {{"queued_frames", queue.queued_frames()}, {"queued_bytes", queue.queued_bytes()}});
      queue.consumer_gone();
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close();
    }
    return false;
  }
};

// Holds partial segments back while set; clearing it sends what is held at once.
void set_corked(tcp::socket& socket, bool corked) {
  const int value = corked ? 1 : 0;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

asio::awaitable<void> write_outgoing(std::shared_ptr<Connection> conn) {
  auto& socket = beast::get_lowest_layer(conn->ws).socket();
  // Messages queued together (the devices' frames of one period) leave in as few segments as
  // they fill, and the client is woken once for them rather than once per message.
  bool corked = false;
  for (;;) {
    auto text = co_await conn->queue.pop();
    if (!text) break;
    if (!corked && conn->queue.queued_frames() > 0) {
      set_corked(socket, true);
      corked = true;
    }
    conn->ws.text(true);
    auto [ec, written] = co_await conn->ws.async_write(asio::buffer(**text), kAwait);
    if (ec) break;
    if (corked && conn->queue.queued_frames() == 0) {
      set_corked(socket, false);
      corked = false;
    }
  }
  conn->queue.consumer_gone();
  conn->writer_done.set();
}

asio::awaitable<void> forward_broadcasts(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto item = co_await conn->receiver->next();
    if (auto* frame = std::get_if<broadcaster::Frame>(&item)) {
      if (!conn->push(std::move(*frame))) break;
    } else if (auto* lag = std::get_if<broadcaster::Lagged>(&item)) {
      logger::warn(kLogTarget, fmt::format("[ws] Client lagged, dropped {} events", lag->missed));
    } else {
      break;
    }
  }
  conn->forwarder_done.set();
}

// A named coroutine rather than a capturing lambda: the work must live in the coroutine frame.
asio::awaitable<std::string> run_deferred(std::function<std::string(HandlerContext&)> work,
                                          std::shared_ptr<HandlerContext> ctx) {
  co_return work(*ctx);
}

// Serves the connection's requests strictly one at a time, in arrival order: the next is taken
// only once the reply to the current one is queued, so a read after a change sees the change.
// A blocking method runs on the blocking executor and is awaited there, and what a method waits
// for before it runs is awaited holding no thread; only this task waits for either, while the read
// loop, the forwarder, the writer and every other connection go on.
// Once the writer is gone (the client closed, or was dropped for not reading) the requests
// already read still run, so a change the client asked for before it went takes effect; only
// their replies are lost, and the read loop takes no more.
asio::awaitable<void> serve_requests(std::shared_ptr<Connection> conn) {
  while (auto text = co_await conn->requests.pop()) {
    auto outcome = handler::dispatch_rpc_request(*conn->ctx, std::move(*text));
    if (auto* deferred = std::get_if<handler::DeferredRequest>(&outcome)) {
      if (deferred->before != nullptr) co_await deferred->before(*conn->ctx);
      if (deferred->blocking && conn->ctx->blocking) {
        auto work = run_deferred(std::move(deferred->run), conn->ctx);
        outcome = co_await asio::co_spawn(*conn->ctx->blocking, std::move(work), use_awaitable);
      } else {
        outcome = deferred->run(*conn->ctx);
      }
    }
    if (!conn->push(std::make_shared<const std::string>(std::get<std::string>(std::move(outcome))))) {
      conn->requests.finish();
    }
  }
}

// Reads frames and queues the text ones for serve_requests. The WebSocket layer answers pings
// inside the read, so they are answered while a request is served.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await conn->ws.async_read(buffer, kAwait);
    if (ec) {
      bool end_of_stream = ec == websocket::error::closed || ec == asio::error::eof ||
                           ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
      if (!end_of_stream && !conn->dropped) {
        logger::warn(kLogTarget, fmt::format("[ws] Read error: {}", ec.message()));
      }
      break;
    }
    bool text = conn->ws.got_text();
    std::string payload = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!text) continue;  // binary frames carry nothing for this API
    if (!co_await conn->requests.push(std::move(payload))) break;
  }
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, std::string_view reason) {
  logger::warn(kLogTarget, fmt::format("[ws] Handshake refused: {}", reason));
  http::response<http::string_body> response{http::status::forbidden, version};
  response.set(http::field::content_type, "text/plain");
  response.keep_alive(false);
  response.body() = "Forbidden";
  response.prepare_payload();
  co_await http::async_write(stream, response, kAwait);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

std::optional<std::string_view> header(const http::request<http::string_body>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

asio::awaitable<void> handle_ws_connection(tcp::socket socket, std::shared_ptr<HandlerContext> ctx,
                                           ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  beast::error_code endpoint_error;
  const uint16_t listener_port = socket.local_endpoint(endpoint_error).port();
  beast::tcp_stream stream(std::move(socket));

  // Read the upgrade request ourselves so its Origin and Host can be checked before accepting.
  stream.expires_after(options.handshake_timeout);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(16 * 1024);
  auto [read_error, read_size] = co_await http::async_read(stream, buffer, parser, kAwait);
  if (read_error) {
    logger::error(kLogTarget, fmt::format("[ws] Handshake failed: {}", read_error.message()));
    co_return;
  }
  auto request = parser.release();
  if (auto reason = handshake::refusal_reason(header(request, http::field::origin), header(request, http::field::host),
                                              listener_port)) {
    co_await refuse(stream, request.version(), *reason);
    co_return;
  }

  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(timeouts);
  ws.read_message_max(options.max_message_bytes);
  auto [accept_error] = co_await ws.async_accept(request, kAwait);
  if (accept_error) {
    logger::error(kLogTarget, fmt::format("[ws] Handshake failed: {}", accept_error.message()));
    co_return;
  }

  if (ctx->telemetry) ctx->telemetry->capture_ws_client_connected(ctx->config_dir);

  auto conn = std::make_shared<Connection>(std::move(ws), ctx, options, executor);
  asio::co_spawn(executor, write_outgoing(conn), asio::detached);
  conn->receiver = ctx->broadcaster->subscribe(executor);
  asio::co_spawn(executor, forward_broadcasts(conn), asio::detached);

  // This client's own view of the device list comes first (an event broadcast meanwhile may
  // still overtake it).
  nlohmann::json devices = nlohmann::json::array();
  for (auto& device : ctx->devices->list_devices()) devices.push_back(std::move(device));
  // It counts as nothing the client failed to read: only what is queued after it can.
  conn->push(std::make_shared<const std::string>(broadcaster::build_event_frame("devices-changed", devices)),
             OutgoingQueue::Bound::Uncounted);

  asio::co_spawn(executor, serve_requests(conn), [conn](std::exception_ptr error) {
    if (error) log_task_failure(error);
    // The read loop stops at its next request; the close sequence goes on.
    conn->requests.server_gone();
    conn->server_done.set();
  });
  co_await read_loop(conn);

  // Close sequence: the requests already read are answered, then the forwarder stops and the
  // writer sends what is still queued.
  conn->requests.finish();
  co_await conn->server_done.wait();
  conn->receiver->close();
  co_await conn->forwarder_done.wait();
  conn->queue.finish();
  co_await conn->writer_done.wait();
  beast::error_code ignored;
  beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(conn->ws).close();
  logger::info(kLogTarget, "[ws] Connection closed");
}

asio::awaitable<void> run_accept_loop(tcp::acceptor acceptor, std::shared_ptr<HandlerContext> ctx,
                                      ServerOptions options) {
  platform::SameUserGate gate;
  platform::RetryingAccept accepting(acceptor, kLogTarget, "[ws]");
  for (;;) {
    tcp::socket socket(compact_strand(acceptor.get_executor()));
    if (auto closed = co_await accepting.next(socket)) co_return;
    beast::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    // The API installs and runs plugins as Core's user: another local user, or a peer whose owner
    // cannot be looked up, is closed unread.
    if (auto verdict = gate.check(socket.native_handle()); !verdict.admitted) {
      if (verdict.warn) {
        logger::warn(
            kLogTarget, fmt::format("[ws] {}", verdict.refused),
            {{"peer", fmt::format("{}:{}", peer.address().to_string(), peer.port())}, {"reason", verdict.reason}});
      }
      socket.close(peer_error);
      continue;
    }
    socket.set_option(tcp::no_delay(true), peer_error);  // replies are small; send them at once
    logger::info(kLogTarget, fmt::format("[ws] New connection from {}:{}", peer.address().to_string(), peer.port()));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handle_ws_connection(std::move(socket), ctx, options), [](std::exception_ptr error) {
      if (error) log_task_failure(error);
    });
  }
}

}  // namespace server
