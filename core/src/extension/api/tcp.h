#pragma once
// The TCP client of extensions: blocking connections over POSIX sockets, addressed by handles that
// count from 1 per run. Every wait polls in short slices so the run's stop signal ends it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"
#include "extension/runtime/messages.h"

namespace plugin::extension::api {

// The most one `read` allocates and receives at once, and the longest `read_exact`.
inline constexpr uint64_t kMaxTcpReadChunk = 65'536;
inline constexpr uint64_t kMaxTcpReadExact = 16'777'216;
inline constexpr uint64_t kDefaultTcpConnectTimeoutMs = 5000;

struct TcpConnectOptions {
  std::optional<uint64_t> connect_timeout_ms;  // none: 5000; 0: no limit of its own
  std::optional<uint64_t> read_timeout_ms;     // none or 0: no limit
  std::optional<uint64_t> write_timeout_ms;
  std::string host;
  uint16_t port = 0;
  bool no_delay = true;
};

class TcpConnectionTable {
 public:
  // `signal` may be null (nothing ends a wait but its own time-out).
  explicit TcpConnectionTable(std::shared_ptr<const runtime::RunSignal> signal) : signal_(std::move(signal)) {}
  TcpConnectionTable(const TcpConnectionTable&) = delete;
  TcpConnectionTable& operator=(const TcpConnectionTable&) = delete;

  common::Result<uint64_t> connect(const TcpConnectOptions& options);
  // A per-call time-out replaces the connection's for that call; 0 waits without limit.
  common::Result<std::string> read(int64_t handle, uint64_t max_len, std::optional<uint64_t> timeout_ms);
  common::Result<std::string> read_exact(int64_t handle, uint64_t len, std::optional<uint64_t> timeout_ms);
  common::Result<uint64_t> write(int64_t handle, std::string_view data, std::optional<uint64_t> timeout_ms);
  common::Result<uint64_t> write_all(int64_t handle, std::string_view data, std::optional<uint64_t> timeout_ms);
  common::Status close(int64_t handle);
  void close_all();
  size_t size() const;

 private:
  struct Connection {
    std::optional<uint64_t> read_timeout_ms;
    std::optional<uint64_t> write_timeout_ms;
    common::UniqueFd socket;
  };
  // Caller holds mutex_.
  common::Result<Connection*> find(int64_t handle);

  std::shared_ptr<const runtime::RunSignal> signal_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Connection> connections_;
  uint64_t next_handle_ = 1;
};

}  // namespace plugin::extension::api
