#include "support/http_test_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace test_support {

namespace http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string head_text(int status, const HttpHeaders& headers) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? "Unknown" : std::string_view(reason));
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  return text;
}

// Beast reads through a SyncReadStream; this one reads the raw descriptor, so shutdown(2) from
// the destructor wakes a blocked read.
struct FdStream {
  int fd;
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    auto first = *boost::asio::buffer_sequence_begin(buffers);
    for (;;) {
      auto got = ::recv(fd, first.data(), first.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (got == 0) ec = boost::asio::error::eof;
      return static_cast<size_t>(got);
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

struct HttpTestServer::Connection final : HttpReply {
  Connection(int socket_fd, HttpTestServer& owner) : fd(socket_fd), server(owner) {}
  ~Connection() override {
    if (thread.joinable()) thread.join();
    ::close(fd);
  }

  bool send(int status, const HttpHeaders& headers, std::string_view body) override {
    answered = true;
    auto text = head_text(status, headers);
    if (status != 204 && status != 304) text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    return write_all(fd, text);
  }
  bool send_head(int status, const HttpHeaders& headers) override {
    answered = true;
    return write_all(fd, head_text(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
  }
  bool send_chunk(std::string_view data) override {
    if (data.empty()) return true;  // an empty chunk would end the body
    return write_all(fd, fmt::format("{:x}\r\n", data.size())) && write_all(fd, data) && write_all(fd, "\r\n");
  }
  bool end_chunks() override { return write_all(fd, "0\r\n\r\n"); }
  void close() override {
    answered = true;
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
  }
  bool stopping() const override { return server.stopping_.load(); }

  int fd;
  HttpTestServer& server;
  bool answered = false;
  bool closed = false;
  std::thread thread;
};

common::Result<std::unique_ptr<HttpTestServer>> HttpTestServer::start(Handler handler, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(fmt::format("socket: {}", std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    auto error = fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno));
    ::close(fd);
    return common::fail(error);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::unique_ptr<HttpTestServer> server(new HttpTestServer(std::move(handler), fd, ntohs(address.sin_port)));
  server->acceptor_ = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

HttpTestServer::HttpTestServer(Handler handler, int listen_fd, uint16_t port)
    : handler_(std::move(handler)), listen_fd_(listen_fd), port_(port) {}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
  connections.clear();  // joins each thread, then closes its socket
  ::close(listen_fd_);
}

std::string HttpTestServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t HttpTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void HttpTestServer::record(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
}

void HttpTestServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto connection = std::make_unique<Connection>(fd, *this);
    auto* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { serve(*raw); });
  }
}

void HttpTestServer::serve(Connection& connection) {
  boost::beast::flat_buffer buffer;
  while (!stopping_ && !connection.closed) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    boost::beast::error_code error;
    FdStream stream{connection.fd};
    http::read(stream, buffer, parser, error);
    if (error) return;
    auto message = parser.release();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    record(request);
    connection.answered = false;
    handler_(request, connection);
    if (!connection.answered) connection.send(500, {}, "no answer");
    if (!message.keep_alive()) return;
  }
}

}  // namespace test_support
