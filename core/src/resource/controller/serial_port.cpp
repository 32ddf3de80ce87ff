#include "resource/controller/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace resource::controller {
namespace {

constexpr int64_t kBitsPerByte = 10;  // 8N1: start bit, eight data bits, stop bit

std::string system_error(int error) { return std::strerror(error); }

std::optional<speed_t> standard_speed(uint32_t rate) {
  switch (rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
  }
}

int poll_timeout_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() > INT32_MAX) return INT32_MAX;
  return static_cast<int>(timeout.count());
}

// Waits for `events` at most the time-out; false when it passed.
common::Result<bool> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, poll_timeout_ms(timeout));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return common::fail(system_error(errno));
    return rc > 0;
  }
}

}  // namespace

common::Result<std::unique_ptr<SerialPort>> SerialPort::open(const std::string& path, uint32_t baud_rate,
                                                             std::chrono::milliseconds timeout, SerialPacing pacing) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return common::fail(system_error(errno));
  // Exclusive, as a COM port is: a second open fails with EBUSY.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return common::fail(system_error(errno));
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return common::fail(system_error(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  auto speed = standard_speed(baud_rate);
  if (speed) {
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
  }
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return common::fail(system_error(errno));
  if (!speed) {
    if (auto set = set_custom_baud_rate(fd.get(), baud_rate); !set) return std::move(set).take_error();
  }
  return adopt(std::move(fd), baud_rate, timeout, pacing);
}

std::unique_ptr<SerialPort> SerialPort::adopt(common::UniqueFd fd, uint32_t baud_rate,
                                              std::chrono::milliseconds timeout, SerialPacing pacing) {
  return std::unique_ptr<SerialPort>(new SerialPort(std::move(fd), baud_rate, timeout, pacing));
}

SerialPort::SerialPort(common::UniqueFd fd, uint32_t baud_rate, std::chrono::milliseconds timeout, SerialPacing pacing)
    : fd_(std::move(fd)),
      byte_time_(std::chrono::nanoseconds(kBitsPerByte * 1'000'000'000LL / std::max<uint32_t>(baud_rate, 1))),
      timeout_(timeout),
      pacing_(pacing) {}

SerialPort::~SerialPort() { (void)::ioctl(fd_.get(), TIOCNXCL); }

common::Error SerialPort::failure(int error) {
  if (error == EIO || error == ENXIO || error == ENODEV) gone_ = true;
  return common::fail(system_error(error));
}

void SerialPort::account(size_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  idle_at_ = std::max(idle_at_, now) + byte_time_ * static_cast<int64_t>(bytes);
}

common::Result<size_t> SerialPort::write_ready(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      account(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return failure(errno);
    break;
  }
  return done;
}

common::Result<size_t> SerialPort::write_some(std::span<const uint8_t> bytes) {
  size_t done = 0;
  for (;;) {
    auto sent = write_ready(bytes.subspan(done));
    if (!sent) return std::move(sent).take_error();
    done += *sent;
    if (done == bytes.size()) return done;
    auto ready = wait_for(fd_.get(), POLLOUT, timeout_);
    if (!ready) return std::move(ready).take_error();
    if (!*ready) return done;
  }
}

void SerialPort::settle_owed(size_t sent) {
  unfinished_.erase(unfinished_.begin(), unfinished_.begin() + static_cast<ptrdiff_t>(sent));
}

common::Status SerialPort::write_all(std::span<const uint8_t> bytes) {
  if (!unfinished_.empty()) {
    // The device is in the middle of an earlier write: finish that before anything new.
    auto sent = write_some(unfinished_);
    if (!sent) return std::move(sent).take_error();
    settle_owed(*sent);
    if (!unfinished_.empty()) return common::fail(system_error(ETIMEDOUT));
  }
  auto sent = write_some(bytes);
  if (!sent) return std::move(sent).take_error();
  if (*sent == bytes.size()) return {};
  if (*sent > 0) unfinished_.assign(bytes.begin() + static_cast<ptrdiff_t>(*sent), bytes.end());
  return common::fail(system_error(ETIMEDOUT));
}

Backlog SerialPort::backlog() {
  if (!unfinished_.empty()) {
    // Nobody writes to a port while it has a backlog, so the rest of a cut write goes out here,
    // as soon as the port takes it.
    auto sent = write_ready(unfinished_);
    // The next write meets the failure and reports it.
    if (!sent) return {};
    settle_owed(*sent);
  }
  std::chrono::nanoseconds left{};
  // A bridge's wire is busy until the bytes have left at the baud rate, whatever its queue says.
  if (pacing_ == SerialPacing::BaudRate) {
    left = std::max(idle_at_ - std::chrono::steady_clock::now(), Instant::duration::zero());
  }
  int queued = 0;
  if (::ioctl(fd_.get(), TIOCOUTQ, &queued) == 0 && queued > 0) left = std::max(left, byte_time_ * queued);
  return {left + byte_time_ * static_cast<int64_t>(unfinished_.size()), queued <= 0 && unfinished_.empty()};
}

common::Result<size_t> SerialPort::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  auto ready = wait_for(fd_.get(), POLLIN, timeout_);
  if (!ready) return std::move(ready).take_error();
  if (!*ready) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return failure(errno);
  }
}

common::Status SerialPort::set_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return {};
}

common::Status SerialPort::clear_input() {
  if (::tcflush(fd_.get(), TCIFLUSH) != 0) return common::fail(system_error(errno));
  return {};
}

}  // namespace resource::controller
