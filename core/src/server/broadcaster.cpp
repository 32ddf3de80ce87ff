#include "server/broadcaster.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "common/json.h"
#include "server/strand.h"

namespace server::broadcaster {

namespace asio = boost::asio;

std::string build_event_frame(std::string_view event, const nlohmann::json& payload) {
  return build_encoded_event_frame(event, common::json::dump_compact(payload));
}

namespace {

// {"jsonrpc","method","params":{"data","event"}}: the keys already stand in sorted order.
constexpr std::string_view kFrameHead = R"({"jsonrpc":"2.0","method":"event","params":{"data":)";

void append_frame_tail(std::string& frame, std::string_view event) {
  frame += R"(,"event":)";
  // Event names are plain ASCII words; only another name goes through the JSON writer.
  const bool plain =
      std::all_of(event.begin(), event.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    frame += '"';
    frame += event;
    frame += '"';
  } else {
    frame += common::json::dump_compact(nlohmann::json(std::string(event)));
  }
  frame += "}}";
}

}  // namespace

std::string build_encoded_event_frame(std::string_view event, std::string_view payload_json) {
  std::string frame;
  frame.reserve(kFrameHead.size() + payload_json.size() + event.size() + 16);
  frame += kFrameHead;
  frame += payload_json;
  append_frame_tail(frame, event);
  return frame;
}

// Wakes a receiver's waiting task; one pending signal is enough, more are merged.
struct Wakeup {
  explicit Wakeup(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;

  void wake() { channel.try_send(boost::system::error_code{}); }
};

// The task that flushes held frames, and the state it keeps on its strand; other threads reach
// it only by posting there.
struct Pacer {
  explicit Pacer(asio::any_io_executor strand) : timer(std::move(strand)) {}
  void wake() {
    woken = true;
    timer.cancel();
  }
  void stop() {
    stopped = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool woken = false;
  bool stopped = false;
};

// How the ring reaches the pacer from any thread.
struct PacerLink {
  asio::any_io_executor strand;
  std::weak_ptr<Pacer> pacer;

  template <typename Action>
  void post(Action action) const {
    asio::post(strand, [pacer = pacer, action] {
      if (auto alive = pacer.lock()) action(*alive);
    });
  }
};

// Texts of frames written in place, kept for the next frames once every holder has let go of
// theirs, together with the memory of their reference counts: frames of a few kilobytes sent
// hundreds of times a second would otherwise each take two fresh heap blocks, and the allocator
// keeps handing such blocks back to the system and taking them again.
class TextPool : public std::enable_shared_from_this<TextPool> {
 public:
  ~TextPool() {
    for (auto& [block, size] : blocks_) ::operator delete(block, size);
  }

  // An empty text that keeps the capacity of an earlier frame.
  std::unique_ptr<std::string> take() {
    std::lock_guard lock(mutex_);
    if (texts_.empty()) return std::make_unique<std::string>();
    auto text = std::move(texts_.back());
    texts_.pop_back();
    return text;
  }

  // A frame whose text, and the memory of its reference count, come back here when its last
  // holder lets go.
  Frame share(std::unique_ptr<std::string> text) {
    auto self = shared_from_this();
    return Frame(text.release(), GiveBack{self}, CountAllocator<char>(self));
  }

 private:
  // More spare texts or blocks than frames held at once are not worth their memory.
  static constexpr size_t kMaxSpare = 64;

  struct GiveBack {
    std::shared_ptr<TextPool> pool;
    void operator()(const std::string* done) const {
      pool->give_back(std::unique_ptr<std::string>(const_cast<std::string*>(done)));
    }
  };

  template <typename T>
  struct CountAllocator {
    using value_type = T;
    explicit CountAllocator(std::shared_ptr<TextPool> owner) : pool(std::move(owner)) {}
    template <typename U>
    CountAllocator(const CountAllocator<U>& other) : pool(other.pool) {}
    T* allocate(size_t n) { return static_cast<T*>(pool->take_block(n * sizeof(T))); }
    void deallocate(T* block, size_t n) { pool->give_block(block, n * sizeof(T)); }
    template <typename U>
    bool operator==(const CountAllocator<U>& other) const {
      return pool == other.pool;
    }
    std::shared_ptr<TextPool> pool;
  };

  void give_back(std::unique_ptr<std::string> text) {
    text->clear();
    std::lock_guard lock(mutex_);
    if (texts_.size() < kMaxSpare) texts_.push_back(std::move(text));
  }

  void* take_block(size_t size) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->second != size) continue;
        void* block = it->first;
        blocks_.erase(it);
        return block;
      }
    }
    return ::operator new(size);
  }

  void give_block(void* block, size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (blocks_.size() < kMaxSpare) {
        blocks_.emplace_back(block, size);
        return;
      }
    }
    ::operator delete(block, size);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::pair<void*, size_t>> blocks_;  // with their sizes
};

// The event name where it closes a frame built by build_encoded_event_frame ("..."<name>"}}"),
// or the empty view when it stands there escaped.
std::string_view name_in_frame(std::string_view frame, std::string_view name) {
  if (frame.size() < name.size() + 4) return {};
  const size_t at = frame.size() - name.size() - 3;
  if (frame[at - 1] != '"' || frame.substr(at, name.size()) != name || frame.substr(at + name.size()) != "\"}}") {
    return {};
  }
  return frame.substr(at, name.size());
}

class Ring {
 public:
  explicit Ring(size_t capacity) {
    size_t rounded = 1;
    while (rounded < capacity) rounded <<= 1;
    slots_.resize(rounded);
    mask_ = rounded - 1;
  }

  size_t capacity() const { return slots_.size(); }

  uint64_t add_receiver(std::shared_ptr<Wakeup> waker, EventFilter filter) {
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    receivers_.emplace(id, Entry{std::move(waker), std::move(filter), write_, 0, 0});
    return id;
  }

  void remove_receiver(uint64_t id) {
    std::lock_guard lock(mutex_);
    receivers_.erase(id);
    release_passed();
  }

  size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_.size();
  }

  // Some receiver would take a frame of the event sent now.
  bool taken(std::string_view event) const {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    return std::any_of(receivers_.begin(), receivers_.end(),
                       [&](const auto& entry) { return takes(entry.second, event); });
  }

  // The frame and its event name (empty for none), which views into the frame's text when
  // `in_frame` and is copied otherwise. A `paced` frame waits for the next flush while a pacer
  // runs.
  void send(Frame frame, std::string_view event, bool in_frame, bool paced = false) {
    // Receivers are few; their wakers are gathered without touching the heap.
    Wakers wake;
    std::optional<PacerLink> arm;
    {
      std::lock_guard lock(mutex_);
      if (receivers_.empty() || closed_) return;
      const bool hold = paced && pacer_;
      bool held = false;
      Slot& slot = slots_[write_ & mask_];
      slot.frame = std::move(frame);
      if (in_frame) {
        slot.event = event;
      } else {
        slot.spelled.assign(event);
        slot.event = slot.spelled;
      }
      for (auto& [id, entry] : receivers_) {
        if (!takes(entry, event)) {
          // Nothing unread before it: step over the frame, so it never counts as missed.
          if (entry.position == write_) ++entry.position;
          continue;
        }
        ++entry.sent;
        if (hold) {
          entry.held = true;
          held = true;
        } else {
          entry.held = false;  // it reads the held frames before this one now
          wake.push_back(entry.waker);
        }
      }
      ++write_;
      release_passed();
      if (held) {
        held_since_flush_ = true;
        if (!pacer_armed_) {
          pacer_armed_ = true;
          arm = pacer_;
        }
      }
    }
    // Outside the lock: a woken task on the same strand may run inline and take it again.
    for (auto& waker : wake) waker->wake();
    if (arm) arm->post([](Pacer& pacer) { pacer.wake(); });
  }

  void close() {
    std::vector<std::shared_ptr<Wakeup>> wake;
    std::optional<PacerLink> pacer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [id, entry] : receivers_) wake.push_back(entry.waker);
      pacer = pacer_;
    }
    for (auto& waker : wake) waker->wake();
    if (pacer) pacer->post([](Pacer& alive) { alive.stop(); });
  }

  // The pacer is woken through `link` when a held frame arrives and no flush is due.
  void set_pacer(PacerLink link) {
    std::lock_guard lock(mutex_);
    pacer_ = std::move(link);
  }

  // The pacer's task is gone (its context is being torn down): later frames wake at once.
  void clear_pacer() {
    std::lock_guard lock(mutex_);
    pacer_.reset();
    pacer_armed_ = false;
  }

  // Wakes every receiver that holds frames. False when no paced frame came since the last flush
  // (or the ring closed): the pacer then waits to be woken again by the next one.
  bool flush_held() {
    Wakers wake;
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, entry] : receivers_) {
        if (!entry.held) continue;
        entry.held = false;
        wake.push_back(entry.waker);
      }
      again = held_since_flush_ && !closed_;
      held_since_flush_ = false;
      if (!again) pacer_armed_ = false;
    }
    for (auto& waker : wake) waker->wake();
    return again;
  }

  std::optional<Received> take(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = receivers_.find(id);
    if (found == receivers_.end()) return Received{Closed{}};
    Entry& entry = found->second;
    const uint64_t held = slots_.size();
    if (write_ - entry.position > held) {
      // The frames it takes among those still held are not missed; the rest of what was sent
      // for it since its last take is.
      entry.position = write_ - held;
      uint64_t still_held = 0;
      for (uint64_t at = entry.position; at < write_; ++at) {
        if (takes(entry, slots_[at & mask_].event)) ++still_held;
      }
      const uint64_t missed = entry.sent - entry.taken - still_held;
      entry.taken += missed;
      if (missed > 0) return Received{Lagged{missed}};
    }
    while (entry.position < write_) {
      const Slot& slot = slots_[entry.position & mask_];
      ++entry.position;
      if (!takes(entry, slot.event)) continue;
      ++entry.taken;
      Received frame{slot.frame};
      release_passed();
      return frame;
    }
    entry.held = false;  // caught up: a flush has nothing to wake it for
    if (closed_) return Received{Closed{}};
    return std::nullopt;
  }

 private:
  struct Slot {
    Frame frame;
    std::string_view event;  // into *frame or `spelled`
    std::string spelled;
  };
  struct Entry {
    std::shared_ptr<Wakeup> waker;
    EventFilter filter;
    uint64_t position = 0;  // sequence number of the next frame to read
    uint64_t sent = 0;      // frames it takes, sent since it subscribed
    uint64_t taken = 0;     // of those, read or counted as missed
    bool held = false;      // paced frames wait for it since it was last woken
  };
  using Wakers = boost::container::small_vector<std::shared_ptr<Wakeup>, 8>;

  static bool takes(const Entry& entry, std::string_view event) { return !entry.filter || entry.filter(event); }

  // Lets go of the frames every receiver has passed: a frame's text is freed (or reused) once the
  // last receiver has read it, not only when its slot is written again, so the ring does not hold
  // its capacity in large frames long after they were sent.
  void release_passed() {
    uint64_t oldest = write_;
    for (const auto& [id, entry] : receivers_) oldest = std::min(oldest, entry.position);
    released_ = std::max(released_, write_ > slots_.size() ? write_ - slots_.size() : 0);
    for (; released_ < oldest; ++released_) {
      Slot& slot = slots_[released_ & mask_];
      slot.frame.reset();
      slot.event = {};
    }
  }

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  uint64_t write_ = 0;     // sequence number of the next frame
  uint64_t released_ = 0;  // the frames before it are let go
  uint64_t next_id_ = 0;
  bool closed_ = false;
  std::map<uint64_t, Entry> receivers_;
  std::optional<PacerLink> pacer_;  // while a pacer's task runs
  bool pacer_armed_ = false;        // it was woken, or is flushing once a period
  bool held_since_flush_ = false;   // a paced frame came since its last flush
};

namespace {

// The pacer's task: sleeps until a held frame arrives, then flushes once a period, on a fixed
// rhythm set by that first frame, for as long as paced frames keep coming.
asio::awaitable<void> pace_held_frames(std::weak_ptr<Ring> weak, std::shared_ptr<Pacer> pacer,
                                       std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  // Torn down with its context (or ended): frames no longer wait for a flush that never comes.
  struct Leave {
    std::weak_ptr<Ring> ring;
    ~Leave() {
      if (auto alive = ring.lock()) alive->clear_pacer();
    }
  } leave{weak};
  auto& timer = pacer->timer;
  for (;;) {
    while (!pacer->woken && !pacer->stopped) {
      timer.expires_at(Clock::time_point::max());
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (pacer->stopped) co_return;
    pacer->woken = false;
    // The other devices' frames of this period are a moment behind the first.
    auto at = Clock::now() + period / 8;
    for (;;) {
      timer.expires_at(at);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pacer->stopped) co_return;
      auto ring = weak.lock();
      if (!ring || !ring->flush_held()) break;
      at += period;
      // Behind (a busy machine): flush at once and keep the rhythm from there.
      if (const auto now = Clock::now(); at < now) at = now;
    }
  }
}

}  // namespace

Receiver::Receiver(std::shared_ptr<Ring> ring, uint64_t id, std::shared_ptr<Wakeup> wakeup)
    : ring_(std::move(ring)), id_(id), wakeup_(std::move(wakeup)) {}

Receiver::~Receiver() { ring_->remove_receiver(id_); }

std::optional<Received> Receiver::try_next() {
  if (closed_) return Received{Closed{}};
  return ring_->take(id_);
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

Broadcaster::Broadcaster(size_t capacity)
    : ring_(std::make_shared<Ring>(capacity == 0 ? 1 : capacity)), texts_(std::make_shared<TextPool>()) {}

Broadcaster::~Broadcaster() { ring_->close(); }

void Broadcaster::close() { ring_->close(); }

std::unique_ptr<Receiver> Broadcaster::subscribe(asio::any_io_executor executor, EventFilter filter) {
  auto wakeup = std::make_shared<Wakeup>(std::move(executor));
  const uint64_t id = ring_->add_receiver(wakeup, std::move(filter));
  return std::make_unique<Receiver>(ring_, id, std::move(wakeup));
}

void Broadcaster::emit(std::string_view event, nlohmann::json payload) {
  send_named(event, build_event_frame(event, payload));
}

void Broadcaster::emit_encoded(std::string_view event, std::string payload_json) {
  send_named(event, build_encoded_event_frame(event, payload_json));
}

void Broadcaster::emit_written(std::string_view event, size_t size_hint, const PayloadWriter& write) {
  if (!ring_->taken(event)) return;
  auto frame = texts_->take();
  frame->reserve(kFrameHead.size() + size_hint + event.size() + 16);
  *frame += kFrameHead;
  write(*frame);
  append_frame_tail(*frame, event);
  send_shared(event, texts_->share(std::move(frame)), true);
}

void Broadcaster::send_named(std::string_view event, std::string frame) {
  send_shared(event, std::make_shared<const std::string>(std::move(frame)));
}

void Broadcaster::send_shared(std::string_view event, Frame shared, bool paced) {
  const std::string_view in_frame = name_in_frame(*shared, event);
  if (!in_frame.empty() || event.empty()) {
    ring_->send(std::move(shared), in_frame, true, paced);
  } else {
    ring_->send(std::move(shared), event, false, paced);
  }
}

void Broadcaster::pace_written_events(asio::any_io_executor executor, std::chrono::nanoseconds period) {
  auto strand = compact_strand(executor);
  auto pacer = std::make_shared<Pacer>(strand);
  ring_->set_pacer(PacerLink{strand, pacer});
  asio::co_spawn(strand, pace_held_frames(ring_, std::move(pacer), period), asio::detached);
}

void Broadcaster::send_frame(std::string frame) {
  ring_->send(std::make_shared<const std::string>(std::move(frame)), {}, true);
}

size_t Broadcaster::capacity() const { return ring_->capacity(); }

size_t Broadcaster::receiver_count() const { return ring_->receiver_count(); }

}  // namespace server::broadcaster
