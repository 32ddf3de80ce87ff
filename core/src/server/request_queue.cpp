#include "server/request_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = asio::steady_timer::time_point::max();

}  // namespace

RequestQueue::RequestQueue(asio::any_io_executor executor, size_t capacity)
    : ready_(executor, kNever), room_(std::move(executor), kNever), capacity_(capacity) {}

asio::awaitable<bool> RequestQueue::push(std::string text) {
  while (!server_gone_ && items_.size() >= capacity_) {
    room_.expires_at(kNever);
    co_await room_.async_wait(kAwait);
  }
  if (server_gone_ || finished_) co_return false;
  items_.push_back(std::move(text));
  ready_.cancel();
  co_return true;
}

asio::awaitable<std::optional<std::string>> RequestQueue::pop() {
  while (items_.empty()) {
    if (finished_ || server_gone_) co_return std::nullopt;
    ready_.expires_at(kNever);
    co_await ready_.async_wait(kAwait);
  }
  std::string text = std::move(items_.front());
  items_.pop_front();
  room_.cancel();
  co_return text;
}

void RequestQueue::finish() {
  finished_ = true;
  ready_.cancel();
}

void RequestQueue::server_gone() {
  server_gone_ = true;
  items_.clear();
  room_.cancel();
}

}  // namespace server
