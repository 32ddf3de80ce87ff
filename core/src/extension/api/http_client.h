#pragma once
// HTTP and HTTPS for extensions over libcurl: one-shot requests on the caller's thread, and
// streams whose worker threads hand the response over as events. Every request and stream gets a
// new easy handle; only http and https are spoken, redirects included.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "extension/runtime/messages.h"

namespace plugin::extension::api {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint64_t kDefaultHttpTimeoutMs = 30'000;
inline constexpr uint64_t kDefaultHttpStreamTimeoutMs = 60'000;
inline constexpr uint64_t kDefaultHttpConnectTimeoutMs = 10'000;
inline constexpr uint64_t kDefaultMaxResponseBytes = 4'194'304;
inline constexpr uint64_t kDefaultMaxRedirects = 10;
inline constexpr size_t kHttpChunkBytes = 8192;
inline constexpr size_t kHttpStreamQueue = 128;

struct HttpRequestOptions {
  std::optional<uint64_t> timeout_ms;          // none or 0: 30000; bounds the head and each body wait
  std::optional<uint64_t> connect_timeout_ms;  // none: 10000; 0: no limit of its own
  std::optional<uint64_t> max_redirects;       // none: 10
  std::string method = "GET";
  std::string url;
  HttpHeaderList headers;
  std::optional<std::string> body;
  uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  bool follow_redirects = true;
};

struct HttpResponse {
  std::string url;
  HttpHeaderList headers;  // lower-case names, sorted, repeated values joined with ", "
  std::string body;
  uint16_t status = 0;
  bool ok = false;
};

struct HttpStreamEvent {
  enum class Kind : uint8_t { Headers, Chunk, Done, Error };
  Kind kind = Kind::Done;
  std::string url;  // Headers
  HttpHeaderList headers;
  uint16_t status = 0;
  bool ok = false;
  std::string data;  // Chunk: the bytes; Error: the message
};

// The parsed scheme must be http or https.
common::Status validate_http_url(const std::string& url);
// Appends ("content-type", value) unless a header of that name (any case) is there.
void ensure_content_type(HttpHeaderList& headers, const std::string& value);

// The whole response. `signal` (may be null) ends the transfer with "Extension is stopping".
common::Result<HttpResponse> perform_request(const HttpRequestOptions& options, const runtime::RunSignal* signal);

class HttpStreamTable {
 public:
  // `signal` (may be null) ends waits in `read`.
  explicit HttpStreamTable(std::shared_ptr<const runtime::RunSignal> signal) : signal_(std::move(signal)) {}
  ~HttpStreamTable();
  HttpStreamTable(const HttpStreamTable&) = delete;
  HttpStreamTable& operator=(const HttpStreamTable&) = delete;

  // Checks the URL, then starts the worker "ext-http-<handle>".
  common::Result<uint64_t> open(HttpRequestOptions options);
  // The next event; nothing when none came within `timeout_ms` (0: wait without limit). After
  // Done or Error the handle is gone.
  common::Result<std::optional<HttpStreamEvent>> read(int64_t handle, uint64_t timeout_ms);
  // Drops the queued events and ends the worker.
  common::Status close(int64_t handle);
  void close_all();
  size_t size() const;

 private:
  struct Entry {
    ::common::Receiver<HttpStreamEvent> events;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::thread worker;
  };
  static void end(Entry& entry);

  std::shared_ptr<const runtime::RunSignal> signal_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> streams_;
  uint64_t next_handle_ = 1;
};

}  // namespace plugin::extension::api
