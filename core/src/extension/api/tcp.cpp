// The TCP family of the `ext` table: `net.tcp` and the flat `tcp_*` functions over one connection
// table per run.

#include "extension/api/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/durations.h"
#include "common/files.h"
#include "extension/api/api.h"
#include "extension/api/args.h"
#include "plugin/core/lua/state.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the stop signal.
constexpr int kStopCheckMs = 50;

enum class Wait { Ready, TimedOut, Stopping };

// Waits until `fd` is ready for `events`, the deadline passes or the run is stopping.
Wait wait_for(int fd, short events, std::optional<Clock::time_point> deadline, const runtime::RunSignal* signal) {
  for (;;) {
    if (signal != nullptr && signal->ending()) return Wait::Stopping;
    int slice = kStopCheckMs;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      slice = static_cast<int>(std::min<int64_t>(left, kStopCheckMs));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, slice);
    if (r > 0) return Wait::Ready;  // errors and hang-ups show in the next call
    if (r < 0 && errno != EINTR) return Wait::Ready;
  }
}

std::optional<Clock::time_point> deadline_of(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms || *timeout_ms == 0) return std::nullopt;
  return Clock::now() + common::clamp_wait_ms(*timeout_ms);
}

// An expired read or write time-out reads as the system's "would block".
const std::string& timed_out_text() {
  static const std::string text = common::os_error_text(EAGAIN);
  return text;
}

std::string address_text(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
  return fmt::format("{}:{}", host, ntohs(v4->sin_port));
}

// One non-blocking send or receive, repeated until it moves bytes (or the peer closed: 0) or
// fails; between "would block" answers it waits for `events`. `what` starts the error texts.
template <class Attempt>
common::Result<size_t> transfer(int fd, short events, std::optional<Clock::time_point> deadline,
                                const runtime::RunSignal* signal, std::string_view what, Attempt attempt) {
  for (;;) {
    ssize_t n = attempt();
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::fail(fmt::format("{}: {}", what, common::os_error_text(errno)));
    }
    switch (wait_for(fd, events, deadline, signal)) {
      case Wait::Stopping: return common::fail(runtime::kStoppingText);
      case Wait::TimedOut: return common::fail(fmt::format("{}: {}", what, timed_out_text()));
      case Wait::Ready: break;
    }
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// One non-blocking connect: the socket, or the error text ("connection timed out" when the
// deadline passed, "Extension is stopping" on a stop).
common::Result<common::UniqueFd> connect_one(const addrinfo& address, std::optional<Clock::time_point> deadline,
                                             const runtime::RunSignal* signal, bool& stopping) {
  common::UniqueFd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return common::fail(common::os_error_text(errno));
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return common::fail(common::os_error_text(errno));
  switch (wait_for(fd.get(), POLLOUT, deadline, signal)) {
    case Wait::Stopping: stopping = true; return common::fail(runtime::kStoppingText);
    case Wait::TimedOut: return common::fail("connection timed out");
    case Wait::Ready: break;
  }
  int error = 0;
  socklen_t len = sizeof(error);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) return common::fail(common::os_error_text(error));
  return fd;
}

}  // namespace

common::Result<uint64_t> TcpConnectionTable::connect(const TcpConnectOptions& options) {
  std::lock_guard lock(mutex_);
  std::string host = options.host;
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  std::string port_text = std::to_string(options.port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &raw); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? common::os_error_text(errno) : std::string(::gai_strerror(rc));
    return common::fail(fmt::format("Failed to resolve '{}:{}': {}", host, options.port, reason));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (list == nullptr)
    return common::fail(fmt::format("Failed to resolve '{}:{}': no addresses found", host, options.port));

  const runtime::RunSignal* signal = signal_.get();
  uint64_t timeout = options.connect_timeout_ms.value_or(kDefaultTcpConnectTimeoutMs);
  std::optional<common::UniqueFd> socket;
  std::string last_error;
  bool stopping = false;
  for (const addrinfo* a = list.get(); a != nullptr && !stopping; a = a->ai_next) {
    // Each address gets the whole time-out.
    auto connected = connect_one(*a, deadline_of(timeout), signal, stopping);
    if (connected) {
      socket.emplace(std::move(*connected));
      break;
    }
    last_error = timeout > 0 ? fmt::format("TCP connect to {} failed: {}", address_text(a->ai_addr), connected.error())
                             : connected.error();
  }
  if (stopping) return common::fail(runtime::kStoppingText);
  if (!socket) {
    if (timeout > 0) return common::fail(last_error);
    return common::fail(fmt::format("TCP connect to {}:{} failed: {}", options.host, options.port, last_error));
  }
  int on = options.no_delay ? 1 : 0;
  if (::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    return common::fail(fmt::format("set_nodelay failed: {}", common::os_error_text(errno)));
  }
  uint64_t handle = next_handle_++;
  connections_.emplace(handle, Connection{options.read_timeout_ms, options.write_timeout_ms, std::move(*socket)});
  return handle;
}

common::Result<TcpConnectionTable::Connection*> TcpConnectionTable::find(int64_t handle) {
  auto it = connections_.find(static_cast<uint64_t>(handle));
  if (it == connections_.end()) return common::fail(fmt::format("Invalid connection handle {}", handle));
  return &it->second;
}

common::Result<std::string> TcpConnectionTable::read(int64_t handle, uint64_t max_len,
                                                     std::optional<uint64_t> timeout_ms) {
  std::lock_guard lock(mutex_);
  auto found = find(handle);
  if (!found) return std::move(found).take_error();
  Connection& c = **found;
  if (max_len == 0) return std::string();
  auto deadline = deadline_of(timeout_ms ? timeout_ms : c.read_timeout_ms);
  // One receive never gives more than this, whatever the script asked for.
  std::string buffer(std::min(max_len, kMaxTcpReadChunk), '\0');
  const int fd = c.socket.get();
  auto got = transfer(fd, POLLIN, deadline, signal_.get(), "TCP read failed",
                      [&] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
  if (!got) return std::move(got).take_error();
  buffer.resize(*got);
  return buffer;
}

common::Result<std::string> TcpConnectionTable::read_exact(int64_t handle, uint64_t len,
                                                           std::optional<uint64_t> timeout_ms) {
  std::lock_guard lock(mutex_);
  auto found = find(handle);
  if (!found) return std::move(found).take_error();
  Connection& c = **found;
  if (len > kMaxTcpReadExact) {
    return common::fail(fmt::format("TCP read_exact failed: length {} exceeds {}", len, kMaxTcpReadExact));
  }
  auto deadline = deadline_of(timeout_ms ? timeout_ms : c.read_timeout_ms);
  std::string buffer(len, '\0');
  const int fd = c.socket.get();
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = transfer(fd, POLLIN, deadline, signal_.get(), "TCP read_exact failed",
                        [&] { return ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0); });
    if (!got) return std::move(got).take_error();
    if (*got == 0) return common::fail("TCP read_exact failed: failed to fill whole buffer");
    filled += *got;
  }
  return buffer;
}

common::Result<uint64_t> TcpConnectionTable::write(int64_t handle, std::string_view data,
                                                   std::optional<uint64_t> timeout_ms) {
  std::lock_guard lock(mutex_);
  auto found = find(handle);
  if (!found) return std::move(found).take_error();
  Connection& c = **found;
  auto deadline = deadline_of(timeout_ms ? timeout_ms : c.write_timeout_ms);
  const int fd = c.socket.get();
  auto sent = transfer(fd, POLLOUT, deadline, signal_.get(), "TCP write failed",
                       [&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
  if (!sent) return std::move(sent).take_error();
  return static_cast<uint64_t>(*sent);
}

common::Result<uint64_t> TcpConnectionTable::write_all(int64_t handle, std::string_view data,
                                                       std::optional<uint64_t> timeout_ms) {
  std::lock_guard lock(mutex_);
  auto found = find(handle);
  if (!found) return std::move(found).take_error();
  Connection& c = **found;
  auto deadline = deadline_of(timeout_ms ? timeout_ms : c.write_timeout_ms);
  const int fd = c.socket.get();
  size_t sent = 0;
  while (sent < data.size()) {
    auto n = transfer(fd, POLLOUT, deadline, signal_.get(), "TCP write_all failed",
                      [&] { return ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL); });
    if (!n) return std::move(n).take_error();
    if (*n == 0) return common::fail("TCP write_all failed: failed to write whole buffer");
    sent += *n;
  }
  return static_cast<uint64_t>(data.size());
}

common::Status TcpConnectionTable::close(int64_t handle) {
  std::lock_guard lock(mutex_);
  if (connections_.erase(static_cast<uint64_t>(handle)) == 0) {
    return common::fail(fmt::format("Invalid connection handle {}", handle));
  }
  return {};
}

void TcpConnectionTable::close_all() {
  std::lock_guard lock(mutex_);
  connections_.clear();
}

size_t TcpConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

// ---- the Lua functions --------------------------------------------------------------------

namespace {

[[noreturn]] void raise_field_conversion(lua_State* L, int index, std::string_view target, std::string_view detail) {
  args::raise_text(L, fmt::format("error converting Lua {} to {} ({})", luaL_typename(L, index), target, detail));
}

// A time-out key of the options table: nothing for nil; a conversion error for a non-number.
std::optional<int64_t> timeout_field(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  std::optional<int64_t> out;
  if (!lua_isnil(L, -1)) {
    out = args::to_integer(L, -1);
    if (!out) raise_field_conversion(L, -1, "i64", "expected number or string coercible to number");
  }
  lua_pop(L, 1);
  return out;
}

std::optional<uint64_t> non_negative(lua_State* L, std::optional<int64_t> value, const char* key) {
  if (!value) return std::nullopt;
  if (*value < 0) args::raise_text(L, fmt::format("{} must be >= 0", key));
  return static_cast<uint64_t>(*value);
}

TcpConnectOptions options_from_table(lua_State* L, int table) {
  TcpConnectOptions options;
  lua_getfield(L, table, "host");
  auto host = args::to_text(L, -1);
  if (!host) raise_field_conversion(L, -1, "String", "expected string or number");
  lua_pop(L, 1);
  auto trimmed = args::trim_optional(host);
  if (!trimmed) args::raise_text(L, "host is required");
  options.host = std::move(*trimmed);

  lua_getfield(L, table, "port");
  auto port = args::to_integer(L, -1);
  if (!port) raise_field_conversion(L, -1, "i64", "expected number or string coercible to number");
  lua_pop(L, 1);
  if (*port < 0 || *port > 65535) args::raise_text(L, "port must be between 0 and 65535");
  if (*port == 0) args::raise_text(L, "port must be greater than 0");
  options.port = static_cast<uint16_t>(*port);

  auto connect = timeout_field(L, table, "connect_timeout_ms");
  auto fallback = timeout_field(L, table, "timeout_ms");
  // `timeout_ms` stands in for the connect time-out only; reads and writes do not use it.
  options.connect_timeout_ms = non_negative(L, connect ? connect : fallback, "connect_timeout_ms");
  if (!options.connect_timeout_ms) options.connect_timeout_ms = kDefaultTcpConnectTimeoutMs;
  options.read_timeout_ms = non_negative(L, timeout_field(L, table, "read_timeout_ms"), "read_timeout_ms");
  options.write_timeout_ms = non_negative(L, timeout_field(L, table, "write_timeout_ms"), "write_timeout_ms");
  lua_getfield(L, table, "no_delay");
  options.no_delay = lua_isnil(L, -1) || lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return options;
}

std::optional<uint64_t> optional_timeout(lua_State* L, int arg) {
  if (lua_isnoneornil(L, arg)) return std::nullopt;
  return args::check_u64(L, arg);
}

template <class T>
T unwrap(lua_State* L, common::Result<T> result) {
  if (!result) args::raise_text(L, result.error());
  return std::move(*result);
}

void push_bytes(lua_State* L, const std::string& bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

}  // namespace

std::shared_ptr<TcpConnectionTable> register_tcp_api(lua_State* L, const ContextPtr& context) {
  auto table = std::make_shared<TcpConnectionTable>(context->signal);
  const int ext = lua_gettop(L);
  lua_getfield(L, ext, "net");
  if (!lua_istable(L, -1)) args::raise_text(L, "network table must exist when TCP permissions are granted");
  const int net = lua_gettop(L);
  lua_newtable(L);
  const int tcp = lua_gettop(L);

  lua::push_host_function(L, [table](lua_State* L) -> int {
    args::check_table(L, 1);
    auto options = options_from_table(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->connect(options))));
    return 1;
  });
  lua_setfield(L, tcp, "connect");

  // Stores the function on top as `name` in `net.tcp` and, when given, as `flat` on `ext`.
  auto share = [&](const char* name, const char* flat) {
    lua_pushvalue(L, -1);
    lua_setfield(L, tcp, name);
    lua_setfield(L, ext, flat);
  };
  lua::push_host_function(L, [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    std::string data = args::check_bytes(L, 2);
    auto timeout = optional_timeout(L, 3);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->write(handle, data, timeout))));
    return 1;
  });
  share("write", "tcp_send");
  lua::push_host_function(L, [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    std::string data = args::check_bytes(L, 2);
    auto timeout = optional_timeout(L, 3);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->write_all(handle, data, timeout))));
    return 1;
  });
  share("write_all", "tcp_write_all");
  lua::push_host_function(L, [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    uint64_t max_len = args::check_size(L, 2);
    auto timeout = optional_timeout(L, 3);
    push_bytes(L, unwrap(L, table->read(handle, max_len, timeout)));
    return 1;
  });
  share("read", "tcp_recv");
  lua::push_host_function(L, [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    uint64_t len = args::check_size(L, 2);
    auto timeout = optional_timeout(L, 3);
    push_bytes(L, unwrap(L, table->read_exact(handle, len, timeout)));
    return 1;
  });
  share("read_exact", "tcp_recv_exact");
  lua::push_host_function(L, [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    if (auto closed = table->close(handle); !closed) args::raise_text(L, closed.error());
    return 0;
  });
  share("close", "tcp_close");

  lua_setfield(L, net, "tcp");
  lua_pop(L, 1);  // net

  // The positional connect: nothing trimmed or checked beyond the argument types.
  lua::push_host_function(L, [table](lua_State* L) -> int {
    TcpConnectOptions options;
    options.host = args::check_text(L, 1);
    options.port = args::check_u16(L, 2);
    options.connect_timeout_ms = optional_timeout(L, 3).value_or(kDefaultTcpConnectTimeoutMs);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->connect(options))));
    return 1;
  });
  lua_setfield(L, ext, "tcp_connect");
  return table;
}

}  // namespace plugin::extension::api
