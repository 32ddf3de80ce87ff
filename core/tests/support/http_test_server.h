#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. Each connection has its own
// thread, so a handler may answer slowly (head first, then chunks with pauses) without holding
// up other connections. Every request is recorded. Destroying the server closes every
// connection and joins every thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"

namespace test_support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;  // as sent, in order
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

// How a handler answers one request: `send` once, or `send_head`, `send_chunk`s and
// `end_chunks`. A handler that answers nothing gets 500. `close` drops the connection.
class HttpReply {
 public:
  virtual ~HttpReply() = default;
  // A whole answer with Content-Length (none for 204 and 304).
  virtual bool send(int status, const HttpHeaders& headers, std::string_view body) = 0;
  // A head for a chunked body.
  virtual bool send_head(int status, const HttpHeaders& headers) = 0;
  virtual bool send_chunk(std::string_view data) = 0;
  virtual bool end_chunks() = 0;
  virtual void close() = 0;
  // Whether the server is stopping: slow handlers end their pauses on it.
  virtual bool stopping() const = 0;
};

class HttpTestServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpReply&)>;

  // Listens on 127.0.0.1:`port` (0: any free port).
  static common::Result<std::unique_ptr<HttpTestServer>> start(Handler handler, uint16_t port = 0);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  std::vector<HttpRequest> requests() const;
  size_t request_count() const;

 private:
  struct Connection;
  HttpTestServer(Handler handler, int listen_fd, uint16_t port);
  void accept_loop();
  void serve(Connection& connection);
  void record(const HttpRequest& request);

  Handler handler_;
  int listen_fd_;
  uint16_t port_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace test_support
