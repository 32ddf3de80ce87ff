#pragma once
// An unbounded channel with many senders and one receiver, usable from plain threads (blocking
// receive, optionally with a time-out) and from Asio coroutines (async_receive). A send never
// waits; it fails with "channel closed" once the receiver is gone. The receiver sees the channel
// closed once every sender is gone and the queue is drained.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"

namespace runtime {

inline constexpr const char* kChannelClosed = "channel closed";

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  // Wakes an asynchronous receiver; set while one waits.
  std::function<void()> wake;

  void notify_locked() {
    ready.notify_all();
    if (wake) std::exchange(wake, nullptr)();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  common::Status send(T value) const {
    if (!state_) return common::fail(kChannelClosed);
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return common::fail(kChannelClosed);
    state_->queue.push_back(std::move(value));
    state_->notify_locked();
    return {};
  }

  // Lets go of this sender early.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->notify_locked();
    }
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

struct Timeout {};
struct Disconnected {};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->wake = nullptr;
  }

  // Blocks until a value arrives or every sender is gone.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  std::variant<T, Timeout, Disconnected> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    bool woke = state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!woke) return Timeout{};
    if (auto value = pop_locked()) return std::move(*value);
    return Disconnected{};
  }

  // Waits without blocking the executor; nothing once every sender is gone (or when cancelled).
  boost::asio::awaitable<std::optional<T>> async_receive() {
    // A one-slot signal that senders may poke from any thread; a stale poke costs one more look.
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto signal = std::make_shared<Signal>(co_await boost::asio::this_coro::executor, 1);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty() || state_->senders == 0) {
          state_->wake = nullptr;
          co_return pop_locked();
        }
        state_->wake = [signal] { signal->try_send(boost::system::error_code{}); };
      }
      boost::system::error_code ec;
      co_await signal->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) {
        // Cancelled (say, another branch of a wait won): leave the queue for the next receive.
        std::lock_guard lock(state_->mutex);
        state_->wake = nullptr;
        co_return std::nullopt;
      }
    }
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime
