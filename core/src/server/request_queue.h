#pragma once
// The requests one connection has read and not yet served, in arrival order: the read loop puts
// them in, the connection's server takes them one at a time. Used only on the connection's strand.
//
// The queue holds a few requests at most; the read loop then waits for room, which leaves the
// client's further requests in the socket. While it holds fewer, the read loop goes on reading,
// so the WebSocket's pings are answered while a request is being served.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace server {

class RequestQueue {
 public:
  RequestQueue(boost::asio::any_io_executor executor, size_t capacity);

  // Waits while the queue is full; false once the server is gone (the request is dropped).
  boost::asio::awaitable<bool> push(std::string text);
  // The next request; nothing once finish() was called and everything queued was taken, or once
  // the server is gone.
  boost::asio::awaitable<std::optional<std::string>> pop();

  // No more requests: pop hands out what is queued and then ends.
  void finish();
  // The server is gone: a waiting push and later pushes fail.
  void server_gone();

 private:
  boost::asio::steady_timer ready_;  // the server waits on it for a request
  boost::asio::steady_timer room_;   // the read loop waits on it for room
  std::deque<std::string> items_;
  size_t capacity_;
  bool finished_ = false;
  bool server_gone_ = false;
};

}  // namespace server
