#include "support/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace test_support {
namespace {

// The child only makes system calls: it was forked from a program with threads.
void put(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] void run_child(int report, uint16_t port, std::string_view request, uid_t uid) {
  // Raw system calls: the C library's wrappers would try to change every thread of the parent.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    put(report, "S", 1);
    ::_exit(0);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    put(report, "C", 1);
    ::_exit(0);
  }
  put(report, "R", 1);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    put(report, buffer.data(), static_cast<size_t>(n));
  }
  ::_exit(0);
}

}  // namespace

OtherUserReply talk_as_other_user(uint16_t port, std::string_view request, uid_t uid) {
  OtherUserReply reply;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    reply.skipped = "no pipe";
    return reply;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(pipe_fds[1], port, request, uid);
  }
  ::close(pipe_fds[1]);
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (pid < 0 || out.empty()) {
    reply.skipped = "could not start the client";
  } else if (out[0] == 'S') {
    reply.skipped = "this test needs to run as root (CAP_SETUID) to start a client as uid " + std::to_string(uid);
  } else if (out[0] == 'R') {
    reply.connected = true;
    reply.received = out.substr(1);
  }
  return reply;
}

}  // namespace test_support
