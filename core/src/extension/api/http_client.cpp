#include "extension/api/http_client.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "common/durations.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "platform/curl.h"

namespace plugin::extension::api {

namespace {

using Clock = std::chrono::steady_clock;

// How often a transfer looks at its stop conditions and its time limit.
constexpr int kCheckMs = 50;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The token characters of methods and header names.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F;
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct Head {
  std::string url;
  HttpHeaderList headers;
  uint16_t status = 0;
};

// What a transfer does with the final head and each piece of the body. Returning a message from
// any of them ends the transfer with that message.
struct Hooks {
  std::function<std::optional<std::string>(Head)> on_head;
  std::function<std::optional<std::string>(std::string_view)> on_body;
  // Asked between waits: a message ends the transfer.
  std::function<std::optional<std::string>()> should_stop;
};

struct Outcome {
  bool head_delivered = false;
  std::optional<std::string> error;
  // The error is final as it stands: a set-up check or a hook's own message.
  bool complete_message = false;
};

class Transfer {
 public:
  Transfer(const HttpRequestOptions& options, Hooks& hooks) : options_(options), hooks_(hooks) {}

  Outcome run() {
    Outcome out;
    auto easy = platform::curl::make_easy();
    if (!easy) return fail_setup(fmt::format("Failed to build HTTP client: {}", easy.error()));
    easy_ = easy->get();
    if (auto url = validate_http_url(options_.url); !url) return fail_setup(url.error());
    if (!is_token(options_.method)) {
      return fail_setup(fmt::format("Invalid HTTP method '{}': invalid HTTP method", options_.method));
    }
    platform::curl::HeaderList headers;
    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : options_.headers) {
      if (!is_token(name))
        return fail_setup(fmt::format("Invalid HTTP header name '{}': invalid HTTP header name", name));
      if (!valid_header_value(value)) {
        return fail_setup(fmt::format("Invalid value for HTTP header '{}': failed to parse header value", name));
      }
      has_content_type = has_content_type || equals_ignoring_case(name, "content-type");
      has_expect = has_expect || equals_ignoring_case(name, "expect");
      // "name;" is libcurl's way to send a header with an empty value ("name:" removes it).
      std::string line = to_lower(name) + (value.empty() ? ";" : ": " + value);
      if (!headers.append(line)) return fail_setup("Failed to build HTTP client: out of memory");
    }
    if (options_.body) {
      // libcurl would add a form content type and wait for "100 Continue"; send neither.
      if (!has_content_type) headers.append("Content-Type:");
      if (!has_expect) headers.append("Expect:");
    }
    if (auto set = configure(headers); !set)
      return fail_setup(fmt::format("Failed to build HTTP client: {}", set.error()));

    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return fail_setup("Failed to build HTTP client: cannot create a libcurl multi handle");
    curl_multi_add_handle(multi.get(), easy_);
    last_activity_ = Clock::now();
    const auto limit = common::clamp_wait_ms(options_.timeout_ms && *options_.timeout_ms > 0 ? *options_.timeout_ms
                                                                                             : kDefaultHttpTimeoutMs);
    std::optional<std::string> failure;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (abort_) break;
      if (mc != CURLM_OK) {
        failure = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      if (auto stop = hooks_.should_stop ? hooks_.should_stop() : std::nullopt) {
        abort_ = std::move(stop);
        break;
      }
      if (Clock::now() - last_activity_ > limit) {
        failure = fmt::format("Operation timed out after {} milliseconds", limit.count());
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, kCheckMs, nullptr);
    }
    if (!abort_ && !failure) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
          failure =
              error_buffer_[0] != '\0' ? std::string(error_buffer_) : platform::curl::error_text(msg->data.result);
        }
      }
    }
    curl_multi_remove_handle(multi.get(), easy_);
    out.head_delivered = head_delivered_;
    if (abort_) {
      out.error = std::move(abort_);
      out.complete_message = true;
    } else if (failure) {
      out.error = std::move(failure);
    } else if (!head_delivered_) {
      // A response without a blank line after its head (the connection ended): deliver what came.
      if (auto refused = deliver_head()) {
        out.error = std::move(refused);
        out.complete_message = true;
      }
      out.head_delivered = true;
    }
    return out;
  }

 private:
  static Outcome fail_setup(std::string message) { return Outcome{false, std::move(message), true}; }

  common::Status configure(platform::curl::HeaderList& headers) {
    auto check = [](CURLcode code) -> common::Status {
      if (code != CURLE_OK) return common::fail(platform::curl::error_text(code));
      return {};
    };
    CURL* e = easy_;
    const uint64_t connect = options_.connect_timeout_ms ? *options_.connect_timeout_ms : kDefaultHttpConnectTimeoutMs;
    for (CURLcode code : {
             curl_easy_setopt(e, CURLOPT_URL, options_.url.c_str()),
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"),
             curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L),
             curl_easy_setopt(e, CURLOPT_MAXREDIRS,
                              static_cast<long>(std::min<uint64_t>(
                                  options_.max_redirects.value_or(kDefaultMaxRedirects), 1'000'000))),
             curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip"),
             curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(common::clamp_wait_ms(connect).count())),
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L),
             curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_),
             curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()),
             curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_callback),
             curl_easy_setopt(e, CURLOPT_HEADERDATA, this),
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_callback),
             curl_easy_setopt(e, CURLOPT_WRITEDATA, this),
         }) {
      if (auto ok = check(code); !ok) return ok;
    }
    const std::string& method = options_.method;
    if (method == "HEAD") {
      if (auto ok = check(curl_easy_setopt(e, CURLOPT_NOBODY, 1L)); !ok) return ok;
    }
    if (options_.body) {
      if (auto ok =
              check(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options_.body->size())));
          !ok)
        return ok;
      if (auto ok = check(curl_easy_setopt(e, CURLOPT_POSTFIELDS, options_.body->data())); !ok) return ok;
    }
    // The method goes out exactly as written; only the plain cases are left to libcurl.
    const bool plain = method == "HEAD" || (method == "GET" && !options_.body) || (method == "POST" && options_.body);
    if (!plain) {
      if (auto ok = check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str())); !ok) return ok;
    }
    return {};
  }

  std::optional<std::string> deliver_head() {
    head_delivered_ = true;
    last_activity_ = Clock::now();
    Head head;
    head.status = static_cast<uint16_t>(status_);
    char* url = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.url = url;
    // Grouped by name in arrival order, then sorted by name.
    std::map<std::string, std::string> grouped;
    for (auto& [name, value] : lines_) {
      auto [it, inserted] = grouped.try_emplace(name, value);
      if (!inserted) it->second += ", " + value;
    }
    for (auto& [name, value] : grouped) head.headers.emplace_back(name, common::utf8_lossy(value));
    return hooks_.on_head ? hooks_.on_head(std::move(head)) : std::nullopt;
  }

  static size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      self->lines_.clear();
      self->status_ = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        long status = 0;
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = status * 10 + (line[i] - '0');
        }
        self->status_ = status;
      }
      return n;
    }
    if (trim(line).empty()) {
      const bool interim = self->status_ / 100 == 1;
      const bool redirect =
          self->options_.follow_redirects && is_followed_redirect(self->status_) &&
          std::any_of(self->lines_.begin(), self->lines_.end(), [](const auto& h) { return h.first == "location"; });
      if (interim || redirect || self->head_delivered_) return n;
      if (auto refused = self->deliver_head()) {
        self->abort_ = std::move(refused);
        return 0;
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->lines_.empty()) {
      self->lines_.back().second += " " + std::string(trim(line));
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    self->lines_.emplace_back(to_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
  }

  static size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!self->head_delivered_) {
      if (auto refused = self->deliver_head()) {
        self->abort_ = std::move(refused);
        return 0;
      }
    }
    if (self->hooks_.on_body) {
      if (auto refused = self->hooks_.on_body(std::string_view(data, n))) {
        self->abort_ = std::move(refused);
        return 0;
      }
    }
    self->last_activity_ = Clock::now();
    return n;
  }

  const HttpRequestOptions& options_;
  Hooks& hooks_;
  CURL* easy_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  long status_ = 0;
  HttpHeaderList lines_;
  bool head_delivered_ = false;
  std::optional<std::string> abort_;
  Clock::time_point last_activity_ = Clock::now();
};

std::optional<std::string> stop_message(const runtime::RunSignal* signal) {
  if (signal != nullptr && signal->ending()) return std::string(runtime::kStoppingText);
  return std::nullopt;
}

}  // namespace

common::Status validate_http_url(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return common::fail(fmt::format("Invalid URL '{}': {}", url, parsed.error().message()));
  std::string scheme = to_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return common::fail(
        fmt::format("Unsupported URL scheme '{}' for '{}'. Only http and https are allowed.", scheme, url));
  }
  if (!parsed->has_authority() || parsed->host().empty())
    return common::fail(fmt::format("Invalid URL '{}': empty host", url));
  return {};
}

void ensure_content_type(HttpHeaderList& headers, const std::string& value) {
  bool present = std::any_of(headers.begin(), headers.end(),
                             [](const auto& h) { return equals_ignoring_case(h.first, "content-type"); });
  if (!present) headers.emplace_back("content-type", value);
}

common::Result<HttpResponse> perform_request(const HttpRequestOptions& options, const runtime::RunSignal* signal) {
  HttpResponse response;
  Hooks hooks;
  hooks.on_head = [&](Head head) -> std::optional<std::string> {
    response.url = std::move(head.url);
    response.headers = std::move(head.headers);
    response.status = head.status;
    response.ok = head.status >= 200 && head.status <= 299;
    return std::nullopt;
  };
  hooks.on_body = [&](std::string_view data) -> std::optional<std::string> {
    if (data.size() > options.max_response_bytes - response.body.size()) {
      return fmt::format("HTTP response exceeded max_response_bytes ({})", options.max_response_bytes);
    }
    response.body.append(data);
    return std::nullopt;
  };
  hooks.should_stop = [signal] { return stop_message(signal); };
  Transfer transfer(options, hooks);
  auto outcome = transfer.run();
  if (outcome.error) {
    if (outcome.complete_message) return common::fail(std::move(*outcome.error));
    if (!outcome.head_delivered) return common::fail(fmt::format("HTTP request failed: {}", *outcome.error));
    return common::fail(fmt::format("Failed to read HTTP response body: {}", *outcome.error));
  }
  return response;
}

namespace {

// The body of a stream's worker thread.
void run_stream_worker(uint64_t handle, HttpRequestOptions options, ::common::Sender<HttpStreamEvent> events,
                       std::shared_ptr<std::atomic<bool>> cancelled) noexcept {
  common::set_thread_name(fmt::format("ext-http-{}", handle));
  // Set once the receiving end is gone or the stream was closed: nothing more is sent.
  bool gone = false;
  auto send = [&](HttpStreamEvent event) -> std::optional<std::string> {
    if (gone || cancelled->load()) {
      gone = true;
      return std::string("stream closed");
    }
    if (!events.send(std::move(event))) {
      gone = true;
      return std::string("stream closed");
    }
    return std::nullopt;
  };
  try {
    uint64_t total = 0;
    Hooks hooks;
    hooks.on_head = [&](Head head) {
      HttpStreamEvent event;
      event.kind = HttpStreamEvent::Kind::Headers;
      event.url = std::move(head.url);
      event.headers = std::move(head.headers);
      event.status = head.status;
      event.ok = head.status >= 200 && head.status <= 299;
      return send(std::move(event));
    };
    hooks.on_body = [&](std::string_view data) -> std::optional<std::string> {
      while (!data.empty()) {
        auto piece = data.substr(0, kHttpChunkBytes);
        data.remove_prefix(piece.size());
        total += piece.size();
        if (total > options.max_response_bytes) {
          return fmt::format("HTTP stream exceeded max_response_bytes ({})", options.max_response_bytes);
        }
        HttpStreamEvent event;
        event.kind = HttpStreamEvent::Kind::Chunk;
        event.data.assign(piece);
        if (auto closed = send(std::move(event))) return closed;
      }
      return std::nullopt;
    };
    hooks.should_stop = [&]() -> std::optional<std::string> {
      if (cancelled->load()) {
        gone = true;
        return std::string("stream closed");
      }
      return std::nullopt;
    };
    Transfer transfer(options, hooks);
    auto outcome = transfer.run();
    if (gone) return;
    HttpStreamEvent last;
    if (!outcome.error) {
      last.kind = HttpStreamEvent::Kind::Done;
    } else {
      last.kind = HttpStreamEvent::Kind::Error;
      if (outcome.complete_message) {
        last.data = std::move(*outcome.error);
      } else if (!outcome.head_delivered) {
        last.data = fmt::format("HTTP request failed: {}", *outcome.error);
      } else {
        last.data = fmt::format("HTTP stream read failed: {}", *outcome.error);
      }
    }
    send(std::move(last));
  } catch (...) {
    // Out of memory: the stream ends without a final event and its reader sees it disconnected.
  }
}

}  // namespace

HttpStreamTable::~HttpStreamTable() { close_all(); }

common::Result<uint64_t> HttpStreamTable::open(HttpRequestOptions options) {
  std::lock_guard lock(mutex_);
  if (auto url = validate_http_url(options.url); !url) return std::move(url).take_error();
  if (auto started = platform::curl::global_init(); !started) {
    return common::fail(fmt::format("Failed to build HTTP client: {}", started.error()));
  }
  const uint64_t handle = next_handle_++;
  auto [sender, receiver] = ::common::make_bounded_channel<HttpStreamEvent>(kHttpStreamQueue);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Entry entry{std::move(receiver), cancelled, {}};
  try {
    entry.worker = std::thread(run_stream_worker, handle, std::move(options), std::move(sender), cancelled);
  } catch (const std::system_error& e) {
    return common::fail(fmt::format("Failed to spawn HTTP worker thread: {}", e.what()));
  }
  streams_.emplace(handle, std::move(entry));
  return handle;
}

void HttpStreamTable::end(Entry& entry) {
  entry.cancelled->store(true);
  {
    // Releasing the receiving end drops the queued events and frees a worker waiting for room.
    auto dropped = std::move(entry.events);
  }
  if (entry.worker.joinable()) entry.worker.join();
}

common::Result<std::optional<HttpStreamEvent>> HttpStreamTable::read(int64_t handle, uint64_t timeout_ms) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(static_cast<uint64_t>(handle));
  if (it == streams_.end()) return common::fail(fmt::format("Invalid HTTP handle {}", handle));
  std::optional<Clock::time_point> deadline;
  if (timeout_ms > 0) deadline = Clock::now() + common::clamp_wait_ms(timeout_ms);
  for (;;) {
    if (signal_ && signal_->ending()) return common::fail(runtime::kStoppingText);
    auto slice = std::chrono::milliseconds(kCheckMs);
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return std::optional<HttpStreamEvent>();
      slice = std::min(slice, left);
    }
    auto next = it->second.events.receive_for(slice);
    if (std::holds_alternative<::common::Timeout>(next)) continue;
    if (std::holds_alternative<::common::Disconnected>(next)) {
      return common::fail(fmt::format("HTTP stream {} disconnected", handle));
    }
    auto event = std::get<HttpStreamEvent>(std::move(next));
    if (event.kind == HttpStreamEvent::Kind::Done || event.kind == HttpStreamEvent::Kind::Error) {
      auto node = streams_.extract(it);
      if (node.mapped().worker.joinable()) node.mapped().worker.join();
    }
    return std::optional<HttpStreamEvent>(std::move(event));
  }
}

common::Status HttpStreamTable::close(int64_t handle) {
  std::lock_guard lock(mutex_);
  auto node = streams_.extract(static_cast<uint64_t>(handle));
  if (node.empty()) return common::fail(fmt::format("Invalid HTTP handle {}", handle));
  end(node.mapped());
  return {};
}

void HttpStreamTable::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& [handle, entry] : streams_) end(entry);
  streams_.clear();
}

size_t HttpStreamTable::size() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace plugin::extension::api
