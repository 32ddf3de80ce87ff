#pragma once
// A named pipe that a plugin script opens and reads: the script waits in one call that no
// interrupt reaches (as in a long C function) until the test lets it go on. The destructor lets
// every waiting reader go, so a test that fails early leaves no thread waiting.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "support/hang_guard.h"

namespace test_support {

class BlockingFifo {
 public:
  explicit BlockingFifo(std::filesystem::path path) : path_(std::move(path)) {
    created_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  BlockingFifo(const BlockingFifo&) = delete;
  BlockingFifo& operator=(const BlockingFifo&) = delete;
  ~BlockingFifo() { release(); }

  bool created() const { return created_; }
  const std::filesystem::path& path() const { return path_; }

  // Opens and closes a writer without waiting: every reader waiting in open() or read() goes on
  // (its read ends at the end of the stream). False when no reader had the pipe open.
  bool release() const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // release(), tried until a reader has the pipe open (false when none does within `limit`).
  bool release_reader(std::chrono::milliseconds limit = kHangGuard) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!release()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::filesystem::path path_;
  bool created_ = false;
};

}  // namespace test_support
