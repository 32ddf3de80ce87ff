#pragma once
// A channel with many senders and one receiver, usable from plain threads (blocking receive,
// optionally with a time-out) and from Asio coroutines (async_receive). The receiver sees the
// channel closed once every sender is gone and the queue is drained.
//
// make_channel gives an unbounded channel: a send never waits; it fails with "channel closed" once
// the receiver is gone. make_bounded_channel(n) holds at most n values: `send` waits for room,
// `try_send` gives up at once ("channel full"). With n = 0 the channel is a rendezvous: a value
// passes only to a receiver waiting at that moment (try_send fails "no receiver waiting"
// otherwise) and is never kept for a later receive. receive_either waits on two channels at once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"

namespace common {

inline constexpr const char* kChannelClosed = "channel closed";
inline constexpr const char* kChannelFull = "channel full";
inline constexpr const char* kNoReceiverWaiting = "no receiver waiting";
inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

namespace detail {

// A wake-up shared by the channels one receiver waits on together: every send pokes it.
struct Waiter {
  std::mutex mutex;
  std::condition_variable ready;
  uint64_t generation = 0;

  // Wakes the receiver after letting go of the lock, which it would otherwise wake only to wait for.
  void poke() {
    {
      std::lock_guard lock(mutex);
      ++generation;
    }
    ready.notify_all();
  }
};

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap = kUnbounded) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // a bounded channel's senders wait here
  std::deque<T> queue;
  size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
  // The receiver is blocked in a receive right now (what a rendezvous send needs).
  bool receiver_waiting = false;
  // Wakes an asynchronous receiver; set while one waits.
  std::function<void()> wake;
  // Set once the receiver waits on this channel together with another one.
  std::shared_ptr<Waiter> waiter;

  // Whom a change wakes: gathered under the channel's lock, woken once it is released, so a
  // receiver does not wake only to wait for the lock its sender still holds.
  class Wakeup {
   public:
    explicit Wakeup(ChannelState& state)
        : ready_(&state.ready), wake_(std::exchange(state.wake, nullptr)), waiter_(state.waiter) {}
    void operator()() {
      ready_->notify_all();
      if (wake_) wake_();
      if (waiter_) waiter_->poke();
    }

   private:
    std::condition_variable* ready_;
    std::function<void()> wake_;
    std::shared_ptr<Waiter> waiter_;
  };
  bool has_room_locked() const {
    if (capacity == 0) return receiver_waiting && queue.empty();
    return queue.size() < capacity;
  }
  // The receiver stops waiting: a rendezvous value it did not take is dropped, not kept.
  void stop_waiting_locked() {
    receiver_waiting = false;
    if (capacity == 0) queue.clear();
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

  // Unbounded: never waits. Bounded: waits for room (for a waiting receiver with capacity 0).
  common::Status send(T value) const {
    if (!state_) return common::fail(kChannelClosed);
    std::unique_lock lock(state_->mutex);
    if (state_->capacity != kUnbounded) {
      state_->room.wait(lock, [&] { return !state_->receiver_alive || state_->has_room_locked(); });
    }
    if (!state_->receiver_alive) return common::fail(kChannelClosed);
    state_->queue.push_back(std::move(value));
    typename detail::ChannelState<T>::Wakeup wakeup(*state_);
    lock.unlock();
    wakeup();
    return {};
  }

  // Never waits: "channel full" (or "no receiver waiting" for capacity 0) when there is no room,
  // "channel closed" once the receiver is gone. The value is dropped on failure.
  common::Status try_send(T&& value) const {
    if (!state_) return common::fail(kChannelClosed);
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return common::fail(kChannelClosed);
    if (!state_->has_room_locked()) return common::fail(state_->capacity == 0 ? kNoReceiverWaiting : kChannelFull);
    state_->queue.push_back(std::move(value));
    typename detail::ChannelState<T>::Wakeup wakeup(*state_);
    lock.unlock();
    wakeup();
    return {};
  }
  common::Status try_send(const T& value) const { return try_send(T(value)); }

  // try_send of the value `make()` returns, made only when there is room (under the channel's
  // lock). Whether it was taken; a refusal allocates nothing, for hot paths that drop it.
  template <class Make>
  bool offer_with(Make&& make) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive || !state_->has_room_locked()) return false;
    state_->queue.push_back(make());
    typename detail::ChannelState<T>::Wakeup wakeup(*state_);
    lock.unlock();
    wakeup();
    return true;
  }

  // Lets go of this sender early.
  void reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      typename detail::ChannelState<T>::Wakeup wakeup(*state_);
      lock.unlock();
      wakeup();
    } else {
      lock.unlock();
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
// receive_either: the channel (0 = first, 1 = second) found with no sender left.
struct ClosedChannel {
  int which = 0;
};

template <class T>
class Receiver;
template <class A, class B>
std::variant<A, B, ClosedChannel> receive_either(Receiver<A>& first, Receiver<B>& second);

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
    state_->room.notify_all();
  }

  // Blocks until a value arrives or every sender is gone.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->receiver_waiting = true;
    state_->room.notify_all();
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    auto value = pop_locked();
    state_->stop_waiting_locked();
    return value;
  }

  std::variant<T, Timeout, Disconnected> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->receiver_waiting = true;
    state_->room.notify_all();
    bool woke = state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    auto value = woke ? pop_locked() : std::nullopt;
    state_->stop_waiting_locked();
    if (!woke) return Timeout{};
    if (value) return std::move(*value);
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
          state_->receiver_waiting = false;
          co_return pop_locked();
        }
        state_->receiver_waiting = true;
        state_->room.notify_all();
        state_->wake = [signal] { signal->try_send(boost::system::error_code{}); };
      }
      boost::system::error_code ec;
      co_await signal->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) {
        // Cancelled (say, another branch of a wait won): leave the queue for the next receive.
        std::lock_guard lock(state_->mutex);
        state_->wake = nullptr;
        state_->stop_waiting_locked();
        co_return std::nullopt;
      }
    }
  }

 private:
  template <class A, class B>
  friend std::variant<A, B, ClosedChannel> receive_either(Receiver<A>& first, Receiver<B>& second);

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->room.notify_all();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// At most `capacity` values wait; 0 makes a rendezvous channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// Blocks until either channel yields a value or is found without senders. Neither has priority:
// each look starts at one of the two chosen at random. While it sleeps the receiver counts as
// waiting on both, so a rendezvous value may pass on either.
template <class A, class B>
std::variant<A, B, ClosedChannel> receive_either(Receiver<A>& first, Receiver<B>& second) {
  using Result = std::variant<A, B, ClosedChannel>;
  auto& a = *first.state_;
  auto& b = *second.state_;
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(a.mutex);
    if (!a.waiter) a.waiter = std::make_shared<detail::Waiter>();
    waiter = a.waiter;
  }
  {
    std::lock_guard lock(b.mutex);
    b.waiter = waiter;
  }
  // Looks at one channel: its value, its end, or nothing (and then the receiver waits on it).
  auto look = [](auto& state, auto& receiver, auto wrap, int which) -> std::optional<Result> {
    std::lock_guard lock(state.mutex);
    if (auto value = receiver.pop_locked()) return wrap(std::move(*value));
    if (state.senders == 0) return Result(ClosedChannel{which});
    state.receiver_waiting = true;
    state.room.notify_all();
    return std::nullopt;
  };
  auto from_first = [](A&& value) { return Result(std::in_place_index<0>, std::move(value)); };
  auto from_second = [](B&& value) { return Result(std::in_place_index<1>, std::move(value)); };
  thread_local std::minstd_rand coin(std::random_device{}());
  std::optional<Result> found;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(waiter->mutex);
      seen = waiter->generation;
    }
    if (coin() & 1) {
      found = look(a, first, from_first, 0);
      if (!found) found = look(b, second, from_second, 1);
    } else {
      found = look(b, second, from_second, 1);
      if (!found) found = look(a, first, from_first, 0);
    }
    if (found) break;
    std::unique_lock lock(waiter->mutex);
    waiter->ready.wait(lock, [&] { return waiter->generation != seen; });
  }
  {
    std::lock_guard lock(a.mutex);
    a.stop_waiting_locked();
  }
  {
    std::lock_guard lock(b.mutex);
    b.stop_waiting_locked();
  }
  return std::move(*found);
}

}  // namespace common
