#pragma once
// The event broadcaster: every event becomes one JSON-RPC notification frame, written once and
// shared by every subscribed connection through a fixed ring of slots.
//
// Each receiver has its own read position and sees every frame sent after it subscribed, in
// sending order. A receiver that falls more than the capacity behind is told how many frames it
// missed and continues with the oldest frame still held. emit never waits for a receiver.
//
// A subscription may take only some events, chosen by name: the ring keeps each frame's event
// name beside its text, so a filtered receiver neither reads nor is woken for the frames it does
// not take, and falls behind only on frames it takes.
//
// Paced frames: once the broadcaster is given a period (pace_written_events), the frames of
// emit_written, which frame loops send every period for each device, wake nobody when sent.
// A flush on the runtime wakes each receiver once per period for all of them: the devices' frames
// of one period reach a client in one burst, a little later, instead of waking the runtime and the
// client once per frame. Every other event wakes its receivers at once, and a receiver woken for
// it reads the held frames before it, in sending order.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "events/event.h"

namespace server::broadcaster {

// {"jsonrpc":"2.0","method":"event","params":{"data":<payload>,"event":<name>}}, keys sorted,
// compact; the empty text when the payload cannot be written.
std::string build_event_frame(std::string_view event, const nlohmann::json& payload);
// The same frame around a payload already written as compact JSON with sorted keys.
std::string build_encoded_event_frame(std::string_view event, std::string_view payload_json);

using Frame = std::shared_ptr<const std::string>;

// Which events a subscription takes, by event name; an empty filter takes every frame. Called
// with the ring's lock held: it must be quick and must not call back into the broadcaster.
using EventFilter = std::function<bool(std::string_view event)>;

struct Lagged {
  uint64_t missed = 0;
};
struct Closed {};
using Received = std::variant<Frame, Lagged, Closed>;

class Ring;
struct Wakeup;
class TextPool;

// One subscription. Used from one task at a time.
class Receiver {
 public:
  Receiver(std::shared_ptr<Ring> ring, uint64_t id, std::shared_ptr<Wakeup> wakeup);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The next frame, a lag notice, or Closed once the broadcaster is gone or close() was called.
  boost::asio::awaitable<Received> next();
  // Without waiting: the next frame or notice, or nothing when none is ready.
  std::optional<Received> try_next();
  // Ends the subscription; a pending next() wakes with Closed. Call on the receiver's executor.
  void close();

 private:
  std::shared_ptr<Ring> ring_;
  uint64_t id_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> wakeup_;
};

class Broadcaster : public events::EventEmitter {
 public:
  // Capacity is rounded up to a power of two; 0 is not allowed.
  explicit Broadcaster(size_t capacity);
  ~Broadcaster() override;

  // The receiver wakes its waiting task on `executor` and takes the frames `filter` accepts.
  std::unique_ptr<Receiver> subscribe(boost::asio::any_io_executor executor, EventFilter filter = {});

  void emit(std::string_view event, nlohmann::json payload) override;
  void emit_encoded(std::string_view event, std::string payload_json) override;
  // Builds nothing while no receiver takes the event; otherwise the payload is written straight
  // into the frame.
  void emit_written(std::string_view event, size_t size_hint, const PayloadWriter& write) override;
  // Sends a finished frame as it is; it names no event, so only unfiltered receivers take it.
  void send_frame(std::string frame);

  // From now on the frames of emit_written are paced: a task on `executor` flushes them once per
  // `period` while they keep coming, the first flush `period` / 8 after the first frame, so frames
  // the devices send for the same period go out together. The task ends with the broadcaster or
  // the executor's context. Call once.
  void pace_written_events(boost::asio::any_io_executor executor, std::chrono::nanoseconds period);

  size_t capacity() const;
  size_t receiver_count() const;

  // Ends every subscription, as the broadcaster's end does; later frames go to no one. The runtime
  // closes it before tearing its context down, while other threads may still emit.
  void close();

 private:
  void send_named(std::string_view event, std::string frame);
  void send_shared(std::string_view event, Frame frame, bool paced = false);

  std::shared_ptr<Ring> ring_;
  std::shared_ptr<TextPool> texts_;
};

}  // namespace server::broadcaster
