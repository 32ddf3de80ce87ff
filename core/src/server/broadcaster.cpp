#include "server/broadcaster.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "common/json.h"

namespace server::broadcaster {

namespace asio = boost::asio;

std::string build_event_frame(std::string_view event, const nlohmann::json& payload) {
  return build_encoded_event_frame(event, common::json::dump_compact(payload));
}

std::string build_encoded_event_frame(std::string_view event, std::string_view payload_json) {
  // {"jsonrpc","method","params":{"data","event"}}: the keys already stand in sorted order.
  std::string event_text = common::json::dump_compact(nlohmann::json(std::string(event)));
  std::string frame;
  frame.reserve(payload_json.size() + event_text.size() + 64);
  frame += R"({"jsonrpc":"2.0","method":"event","params":{"data":)";
  frame += payload_json;
  frame += R"(,"event":)";
  frame += event_text;
  frame += "}}";
  return frame;
}

// Wakes a receiver's waiting task; one pending signal is enough, more are merged.
struct Wakeup {
  explicit Wakeup(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;

  void wake() { channel.try_send(boost::system::error_code{}); }
};

class Ring {
 public:
  explicit Ring(size_t capacity) {
    size_t rounded = 1;
    while (rounded < capacity) rounded <<= 1;
    slots_.resize(rounded);
    mask_ = rounded - 1;
  }

  size_t capacity() const { return slots_.size(); }

  std::pair<uint64_t, uint64_t> add_receiver(std::shared_ptr<Wakeup> waker) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    receivers_.emplace(id, std::move(waker));
    return {id, write_};
  }

  void remove_receiver(uint64_t id) {
    std::lock_guard lock(mutex_);
    receivers_.erase(id);
  }

  size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_.size();
  }

  void send(Frame frame) {
    std::vector<std::shared_ptr<Wakeup>> wake;
    {
      std::lock_guard lock(mutex_);
      if (receivers_.empty() || closed_) return;
      slots_[write_ & mask_] = std::move(frame);
      ++write_;
      wake.reserve(receivers_.size());
      for (auto& [id, waker] : receivers_) wake.push_back(waker);
    }
    // Outside the lock: a woken task on the same strand may run inline and take it again.
    for (auto& waker : wake) waker->wake();
  }

  void close() {
    std::vector<std::shared_ptr<Wakeup>> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [id, waker] : receivers_) wake.push_back(waker);
    }
    for (auto& waker : wake) waker->wake();
  }

  std::optional<Received> take(uint64_t& position) {
    std::lock_guard lock(mutex_);
    if (position < write_) {
      uint64_t held = slots_.size();
      if (write_ - position > held) {
        uint64_t missed = write_ - held - position;
        position = write_ - held;
        return Received{Lagged{missed}};
      }
      Frame frame = slots_[position & mask_];
      ++position;
      return Received{std::move(frame)};
    }
    if (closed_) return Received{Closed{}};
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Frame> slots_;
  uint64_t mask_ = 0;
  uint64_t write_ = 0;  // sequence number of the next frame
  uint64_t next_id_ = 0;
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<Wakeup>> receivers_;
};

Receiver::Receiver(std::shared_ptr<Ring> ring, uint64_t id, uint64_t position, std::shared_ptr<Wakeup> wakeup)
    : ring_(std::move(ring)), id_(id), position_(position), wakeup_(std::move(wakeup)) {}

Receiver::~Receiver() { ring_->remove_receiver(id_); }

std::optional<Received> Receiver::try_next() {
  if (closed_) return Received{Closed{}};
  return ring_->take(position_);
}

asio::awaitable<Received> Receiver::next() {
  for (;;) {
    if (auto item = try_next()) co_return std::move(*item);
    auto [ec] = co_await wakeup_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Received{Closed{}};
  }
}

void Receiver::close() {
  closed_ = true;
  wakeup_->wake();
}

Broadcaster::Broadcaster(size_t capacity) : ring_(std::make_shared<Ring>(capacity == 0 ? 1 : capacity)) {}

Broadcaster::~Broadcaster() { ring_->close(); }

std::unique_ptr<Receiver> Broadcaster::subscribe(asio::any_io_executor executor) {
  auto wakeup = std::make_shared<Wakeup>(std::move(executor));
  auto [id, position] = ring_->add_receiver(wakeup);
  return std::make_unique<Receiver>(ring_, id, position, std::move(wakeup));
}

void Broadcaster::emit(std::string_view event, nlohmann::json payload) {
  send_frame(build_event_frame(event, payload));
}

void Broadcaster::emit_encoded(std::string_view event, std::string payload_json) {
  send_frame(build_encoded_event_frame(event, payload_json));
}

void Broadcaster::send_frame(std::string frame) { ring_->send(std::make_shared<const std::string>(std::move(frame))); }

size_t Broadcaster::capacity() const { return ring_->capacity(); }

size_t Broadcaster::receiver_count() const { return ring_->receiver_count(); }

}  // namespace server::broadcaster
