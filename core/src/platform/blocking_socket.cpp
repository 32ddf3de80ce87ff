#include "platform/blocking_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>

#include "common/files.h"

namespace platform {
namespace {

std::string errno_text() { return common::os_error_text(errno); }

}  // namespace

common::Status connect_loopback(int fd, uint16_t port, std::chrono::milliseconds timeout) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return common::fail(errno_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINPROGRESS) return common::fail(errno_text());
    pollfd pfd{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return common::fail(errno_text());
    if (ready == 0) return common::fail(common::os_error_text(ETIMEDOUT));
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) return common::fail(errno_text());
    if (error != 0) return common::fail(common::os_error_text(error));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return common::fail(errno_text());
  return {};
}

common::Status set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0) return common::fail(errno_text());
  return {};
}

common::Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(errno_text());
    }
    if (n == 0) return common::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Result<std::string> read_line(int fd, size_t max_bytes) {
  std::string line;
  std::array<char, 8192> buffer{};
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(errno_text());
    }
    if (n == 0) return line;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    auto lf = chunk.find('\n');
    // Bytes after the line feed belong to no line the caller reads; they are dropped.
    if (lf != std::string_view::npos) chunk = chunk.substr(0, lf + 1);
    line.append(chunk);
    if (line.size() > max_bytes) return common::fail("response line too long");
    if (lf != std::string_view::npos) return line;
  }
}

}  // namespace platform
