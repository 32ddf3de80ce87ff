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

OutgoingQueue::Push OutgoingQueue::push(OutgoingText text, Bound bound) {
  if (consumer_gone_ || finished_) return Push::Closed;
  const bool counted = bound == Bound::Counted;
  // A message is always taken while no counted one waits, however large: the bounds stop growth,
  // not big replies.
  if (counted && counted_frames_ > 0 && (counted_frames_ + 1 > max_frames_ || bytes_ + text->size() > max_bytes_)) {
    return Push::Full;
  }
  if (counted) {
    bytes_ += text->size();
    ++counted_frames_;
  }
  if (items_.full()) items_.set_capacity(std::max<size_t>(16, items_.capacity() * 2));
  items_.push_back({std::move(text), counted});
  signal_.cancel();
  return Push::Queued;
}

asio::awaitable<std::optional<OutgoingText>> OutgoingQueue::pop() {
  while (items_.empty()) {
    if (finished_) co_return std::nullopt;
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.counted) {
    bytes_ -= item.text->size();
    --counted_frames_;
  }
  co_return std::move(item.text);
}

void OutgoingQueue::finish() {
  finished_ = true;
  signal_.cancel();
}

void OutgoingQueue::consumer_gone() {
  consumer_gone_ = true;
  items_.clear();
  bytes_ = 0;
  counted_frames_ = 0;
}

}  // namespace server
