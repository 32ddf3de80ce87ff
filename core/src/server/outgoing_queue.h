#pragma once
// The outgoing queue of one connection: replies and events in the order they were queued, taken
// by the connection's writer. Used only on the connection's strand.
//
// The queue is bounded by bytes and frames; a push beyond either bound fails with Full, and the
// connection then drops the client instead of buffering without limit. A message pushed as
// Uncounted (the device list a connection opens with, which the client asked for by connecting,
// however large it has grown) is sent in its turn but counts towards neither bound, so only what
// comes after it can show that the client is not reading.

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
  enum class Bound { Counted, Uncounted };

  OutgoingQueue(boost::asio::any_io_executor executor, size_t max_bytes, size_t max_frames);

  Push push(OutgoingText text, Bound bound = Bound::Counted);
  // The next message; nothing once finish() was called and everything queued was taken.
  boost::asio::awaitable<std::optional<OutgoingText>> pop();

  // No more producers: pop drains what is queued and then ends.
  void finish();
  // The writer is gone: later pushes fail with Closed.
  void consumer_gone();

  // The counted messages' bytes; every message waiting.
  size_t queued_bytes() const { return bytes_; }
  size_t queued_frames() const { return items_.size(); }

 private:
  struct Item {
    OutgoingText text;
    bool counted = true;
  };

  boost::asio::steady_timer signal_;
  // Grows to the most ever queued and stays there: a queue that fills and drains many times a
  // second takes no memory block per message.
  boost::circular_buffer<Item> items_;
  size_t bytes_ = 0;           // of the counted messages
  size_t counted_frames_ = 0;  // counted messages waiting
  size_t max_bytes_;
  size_t max_frames_;
  bool finished_ = false;
  bool consumer_gone_ = false;
};

}  // namespace server
