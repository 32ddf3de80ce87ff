#pragma once
// A serial LED strip on the far side of a pseudo-terminal, for tests and benchmarks of serial
// controllers. It speaks the protocol of the test plugin "serial_strip":
//   probe     A5 01          -> reply 5A <count high> <count low>
//   frame     A5 02 <count high> <count low> <r g b ...>
//   goodbye   A5 03
// and records what it was sent, with the instant each frame was complete.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/hang_guard.h"

namespace test_support {

// The strip's side of the pseudo-terminal: answers probes and records frames and goodbyes. It
// reads as fast as bytes come, or at most `bytes_per_second` like a strip behind a slow port.
class StripPeer {
 public:
  // Pty: a pseudo-terminal, as a USB serial adapter shows. Socket: a stream socket pair, whose
  // output queue the kernel reports (TIOCOUTQ) as it does a native USB port's; Core's end is
  // then taken with take_core_end().
  enum class Link { Pty, Socket };

  explicit StripPeer(uint16_t leds, size_t bytes_per_second = 0, Link link = Link::Pty)
      : leds_(leds), bytes_per_second_(bytes_per_second) {
    if (link == Link::Pty) {
      if (::openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) return;
    } else {
      int ends[2] = {-1, -1};
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
      master_ = ends[0];
      slave_ = ends[1];
      ::fcntl(slave_, F_SETFL, O_NONBLOCK);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StripPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  StripPeer(const StripPeer&) = delete;
  StripPeer& operator=(const StripPeer&) = delete;

  // Whether the pseudo-terminal could be had.
  bool ok() const { return slave_ >= 0; }
  std::string path() const { return name_; }
  // The port is free again, as a real one is once the process that held it exclusively is gone;
  // the peer's own end of the terminal keeps it open, and with it the exclusive flag a killed
  // Core could not clear.
  void release_exclusive() {
    if (slave_ >= 0) ::ioctl(slave_, TIOCNXCL);
  }
  // Core's end of a socket link (the peer keeps none).
  int take_core_end() { return std::exchange(slave_, -1); }
  // The strip stops reading (a board busy elsewhere, a stalled link) until resume().
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  // The strip's side goes away: Core's end of the terminal is hung up.
  void hang_up() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(master_);
    master_ = -1;
  }

  struct Seen {
    int probes = 0;
    int goodbyes = 0;
    std::vector<std::vector<uint8_t>> frames;                        // the colours of each frame
    std::vector<std::chrono::steady_clock::time_point> frame_times;  // when its last byte was read
  };
  // Waits (at most the hang guard) until `done` holds for what was seen; gives its last answer.
  bool wait_for(const std::function<bool(const Seen&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return done(seen_); });
  }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    std::vector<uint8_t> pending;
    auto last = std::chrono::steady_clock::now();
    double allowance = 0;
    uint8_t buffer[4096];
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        last = std::chrono::steady_clock::now();
        continue;
      }
      size_t want = sizeof buffer;
      if (bytes_per_second_ != 0) {
        // A port that drains at its rate: wait a little, then take what the time since allows,
        // however late this thread woke.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto now = std::chrono::steady_clock::now();
        allowance += std::chrono::duration<double>(now - last).count() * static_cast<double>(bytes_per_second_);
        last = now;
        want = std::min(sizeof buffer, static_cast<size_t>(allowance));
        if (want == 0) continue;
      }
      pollfd p{master_, POLLIN, 0};
      ssize_t n = ::poll(&p, 1, bytes_per_second_ != 0 ? 0 : 50) > 0 ? ::read(master_, buffer, want) : 0;
      if (bytes_per_second_ != 0) {
        // Time in which less was waiting than the wire could carry is lost, as on a wire.
        allowance = static_cast<size_t>(std::max<ssize_t>(n, 0)) < want ? 0 : allowance - static_cast<double>(n);
      }
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      parse(pending);
    }
  }
  void parse(std::vector<uint8_t>& pending) {
    size_t at = 0;
    for (;;) {
      while (at < pending.size() && pending[at] != 0xA5) ++at;
      if (pending.size() - at < 2) break;
      uint8_t command = pending[at + 1];
      if (command == 0x01) {
        const uint8_t reply[] = {0x5A, static_cast<uint8_t>(leds_ >> 8), static_cast<uint8_t>(leds_ & 0xFF)};
        (void)::write(master_, reply, sizeof reply);
        record([](Seen& s) { ++s.probes; });
        at += 2;
      } else if (command == 0x03) {
        record([](Seen& s) { ++s.goodbyes; });
        at += 2;
      } else if (command == 0x02) {
        if (pending.size() - at < 4) break;
        size_t count = (static_cast<size_t>(pending[at + 2]) << 8) | pending[at + 3];
        if (pending.size() - at < 4 + count * 3) break;
        std::vector<uint8_t> colours(pending.begin() + static_cast<long>(at + 4),
                                     pending.begin() + static_cast<long>(at + 4 + count * 3));
        record([&](Seen& s) {
          s.frames.push_back(std::move(colours));
          s.frame_times.push_back(std::chrono::steady_clock::now());
        });
        at += 4 + count * 3;
      } else {
        ++at;
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
  }
  template <class F>
  void record(F change) {
    {
      std::lock_guard lock(mutex_);
      change(seen_);
    }
    changed_.notify_all();
  }

  uint16_t leds_;
  size_t bytes_per_second_;
  int master_ = -1;
  int slave_ = -1;
  char name_[128] = {};
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  std::thread thread_;
};

}  // namespace test_support
