#include "server/outgoing_queue.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;

OutgoingQueue::OutgoingQueue(asio::any_io_executor executor, size_t max_bytes, size_t max_frames)
    : signal_(std::move(executor), asio::steady_timer::time_point::max()),
      max_bytes_(max_bytes),
      max_frames_(max_frames) {}

OutgoingQueue::Push OutgoingQueue::push(OutgoingText text) {
  if (consumer_gone_ || finished_) return Push::Closed;
  // One message alone is always taken, however large: the bounds stop growth, not big replies.
  if (!items_.empty() && (items_.size() + 1 > max_frames_ || bytes_ + text->size() > max_bytes_)) return Push::Full;
  bytes_ += text->size();
  if (items_.full()) items_.set_capacity(std::max<size_t>(16, items_.capacity() * 2));
  items_.push_back(std::move(text));
  signal_.cancel();
  return Push::Queued;
}

asio::awaitable<std::optional<OutgoingText>> OutgoingQueue::pop() {
  while (items_.empty()) {
    if (finished_) co_return std::nullopt;
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  OutgoingText text = std::move(items_.front());
  items_.pop_front();
  bytes_ -= text->size();
  co_return text;
}

void OutgoingQueue::finish() {
  finished_ = true;
  signal_.cancel();
}

void OutgoingQueue::consumer_gone() {
  consumer_gone_ = true;
  items_.clear();
  bytes_ = 0;
}

}  // namespace server
