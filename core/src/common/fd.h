#pragma once
// An owned file descriptor, closed when it goes.

#include <fcntl.h>
#include <unistd.h>

namespace common {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() { close(); }

  int get() const { return fd_; }
  // Closes now, for callers that must see the result of close itself.
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A pipe that wakes a thread polling its read end: the owner signals it to ask the thread to stop.
// Both ends are -1 when the pipe could not be made.
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = UniqueFd(fds[0]);
      write_ = UniqueFd(fds[1]);
    }
  }

  int read_fd() const { return read_.get(); }
  void signal() {
    if (write_.get() < 0) return;
    char byte = 1;
    [[maybe_unused]] auto written = ::write(write_.get(), &byte, 1);
  }

 private:
  UniqueFd read_{-1};
  UniqueFd write_{-1};
};

}  // namespace common
