#pragma once
// The outgoing queue of one connection: replies and events in the order they were queued, taken
// by the connection's writer. Used only on the connection's strand.
//
// The queue is bounded by bytes and frames; a push beyond either bound fails with Full, and the
// connection then drops the client instead of buffering without limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace server {

using OutgoingText = std::shared_ptr<const std::string>;

class OutgoingQueue {
 public:
  enum class Push { Queued, Closed, Full };

  OutgoingQueue(boost::asio::any_io_executor executor, size_t max_bytes, size_t max_frames);

  Push push(OutgoingText text);
  // The next message; nothing once finish() was called and everything queued was taken.
  boost::asio::awaitable<std::optional<OutgoingText>> pop();

  // No more producers: pop drains what is queued and then ends.
  void finish();
  // The writer is gone: later pushes fail with Closed.
  void consumer_gone();

  size_t queued_bytes() const { return bytes_; }
  size_t queued_frames() const { return items_.size(); }

 private:
  boost::asio::steady_timer signal_;
  // Grows to the most ever queued and stays there: a queue that fills and drains many times a
  // second takes no memory block per message.
  boost::circular_buffer<OutgoingText> items_;
  size_t bytes_ = 0;
  size_t max_bytes_;
  size_t max_frames_;
  bool finished_ = false;
  bool consumer_gone_ = false;
};

}  // namespace server
