#include "platform/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"

namespace platform {
namespace {

// The peer socket's own view of the connection: its address and port are our peer's, its remote
// end is our local address. Addresses as the kernel's 32-bit words, ports in host order.
struct Tuple {
  int family = 0;
  std::array<uint32_t, 4> src{};
  uint16_t sport = 0;
  std::array<uint32_t, 4> dst{};
  uint16_t dport = 0;
};

void copy_address(const sockaddr_storage& ss, std::array<uint32_t, 4>& words, uint16_t& port) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(words.data(), &in.sin_addr, sizeof in.sin_addr);
    port = ntohs(in.sin_port);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(words.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    port = ntohs(in6.sin6_port);
  }
}

// Nothing when the connection was already reset: its peer socket is gone.
common::Result<std::optional<Tuple>> peer_tuple(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) < 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) < 0) {
    if (errno == ENOTCONN) return std::optional<Tuple>{};
    return common::fail(common::os_error_text(errno));
  }
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return common::fail("not a TCP/IP socket");
  Tuple t;
  t.family = peer.ss_family;
  copy_address(peer, t.src, t.sport);
  copy_address(local, t.dst, t.dport);
  return std::optional<Tuple>{t};
}

// A socket closed by its owner lingers as a time-wait entry that no longer names a user.
bool closed_state(int state) { return state == TCP_TIME_WAIT || state == TCP_CLOSE; }

}  // namespace

common::Result<std::optional<uid_t>> peer_uid_by_sock_diag(int fd) {
  auto found_tuple = peer_tuple(fd);
  if (!found_tuple) return std::move(found_tuple).take_error();
  if (!*found_tuple) return std::optional<uid_t>{};
  const auto& tuple = *found_tuple;
  common::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return common::fail(fmt::format("sock_diag: {}", common::os_error_text(errno)));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  message.request.sdiag_family = static_cast<uint8_t>(tuple->family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  auto& id = message.request.id;
  id.idiag_sport = htons(tuple->sport);
  id.idiag_dport = htons(tuple->dport);
  std::memcpy(id.idiag_src, tuple->src.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, tuple->dst.data(), sizeof id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return common::fail(fmt::format("sock_diag: {}", common::os_error_text(errno)));
  }
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  ssize_t n;
  do {
    n = ::recv(nl.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return common::fail(fmt::format("sock_diag: {}", common::os_error_text(errno)));
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT: no such socket any more (the peer closed), or no TCP diag in this kernel; the
      // fallback tells them apart.
      return common::fail(fmt::format("sock_diag: {}", common::os_error_text(-error->error)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (ntohs(found->id.idiag_sport) != tuple->sport || ntohs(found->id.idiag_dport) != tuple->dport) continue;
    if (closed_state(found->idiag_state)) return std::optional<uid_t>{};
    return std::optional<uid_t>{found->idiag_uid};
  }
  return common::fail("sock_diag: no answer for the peer socket");
}

common::Result<std::optional<uid_t>> peer_uid_by_proc(int fd) {
  auto found_tuple = peer_tuple(fd);
  if (!found_tuple) return std::move(found_tuple).take_error();
  if (!*found_tuple) return std::optional<uid_t>{};
  const auto& tuple = *found_tuple;
  const char* path = tuple->family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  auto read = common::read_text_file(path);
  if (!read) return common::fail(fmt::format("cannot read {}: {}", path, read.error()));
  std::istringstream table(std::move(*read));
  const size_t words = tuple->family == AF_INET ? 1 : 4;
  // Each address is its 32-bit words in hexadecimal as the kernel holds them, then ":" and
  // the port in hexadecimal.
  auto endpoint = [words](const std::array<uint32_t, 4>& address, uint16_t port) {
    std::string text;
    for (size_t i = 0; i < words; ++i) text += fmt::format("{:08X}", address[i]);
    return fmt::format("{}:{:04X}", text, port);
  };
  const std::string local = endpoint(tuple->src, tuple->sport);
  const std::string remote = endpoint(tuple->dst, tuple->dport);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (local_address != local || remote_address != remote) continue;
    if (closed_state(static_cast<int>(std::stol(state, nullptr, 16)))) return std::optional<uid_t>{};
    return std::optional<uid_t>{static_cast<uid_t>(uid)};
  }
  return std::optional<uid_t>{};  // no such socket: the peer closed it
}

common::Result<std::optional<uid_t>> loopback_peer_uid(int fd) {
  auto by_diag = peer_uid_by_sock_diag(fd);
  if (by_diag) return by_diag;
  auto by_proc = peer_uid_by_proc(fd);
  if (by_proc) return by_proc;
  return common::fail(fmt::format("{}; {}", by_diag.error(), by_proc.error()));
}

SameUserGate::SameUserGate() : owner_(::geteuid()) {}

bool SameUserGate::first(const std::string& key) {
  std::lock_guard lock(mutex_);
  return warned_.insert(key).second;
}

SameUserGate::Verdict SameUserGate::check(int fd) {
  constexpr std::string_view kUnknown = "Refused a connection whose owner could not be looked up";
  auto uid = loopback_peer_uid(fd);
  if (!uid) return {false, kUnknown, uid.error(), first(uid.error())};
  // A peer that already closed may still have left a request behind: it is not served.
  if (!*uid) return {false, kUnknown, "the peer closed before its owner was known", false};
  if (**uid == owner_) return {true, {}, {}, false};
  return {false, "Refused a connection of another user", fmt::format("peer runs as uid {}", **uid),
          first(std::to_string(**uid))};
}

}  // namespace platform
