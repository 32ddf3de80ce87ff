#include "telemetry/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "logger/log.h"
#include "platform/curl.h"
#include "telemetry/config.h"

namespace telemetry::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "core_lib::telemetry::client";
// Room above the event limit for ticks and the final flush.
constexpr size_t kControlRoom = 16;

std::string iso_time(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(ms);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)),
                     (ms - secs).count());
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

int check_abort(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// The post as a named coroutine on the blocking pool (its arguments live in the frame).
asio::awaitable<common::Status> post_job(std::string url, std::string body, std::chrono::seconds timeout,
                                         std::shared_ptr<const std::atomic<bool>> abort) {
  co_return post_batch(url, body, timeout, *abort);
}

// Releases a flag when a flush message is dropped or done.
struct Done {
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> signal;
  ~Done() {
    if (signal) signal->try_send(boost::system::error_code{});
  }
};

}  // namespace

std::string batch_url(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return fmt::format("{}/batch/", host);
}

std::string batch_body(const Endpoint& endpoint, std::string_view distinct_id, const std::vector<PendingEvent>& batch,
                       const nlohmann::json& set_once) {
  nlohmann::json elements = nlohmann::json::array();
  for (const auto& event : batch) {
    nlohmann::json properties = event.properties.is_object() ? event.properties : nlohmann::json::object();
    if (elements.empty() && set_once.is_object()) properties["$set_once"] = set_once;
    elements.push_back({{"api_key", endpoint.api_key},
                        {"uuid", config::new_uuid_v4()},
                        {"event", event.name},
                        {"$distinct_id", distinct_id},
                        {"properties", std::move(properties)},
                        {"timestamp", iso_time(event.captured_at)}});
  }
  nlohmann::json body = {
      {"api_key", endpoint.api_key}, {"historical_migration", false}, {"batch", std::move(elements)}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Status post_batch(const std::string& url, const std::string& body, std::chrono::seconds timeout,
                          const std::atomic<bool>& abort) {
  auto easy = platform::curl::make_easy();
  if (!easy) return std::move(easy).take_error();
  CURL* h = easy->get();
  platform::curl::HeaderList headers;
  if (!headers.append("Content-Type: application/json")) return common::fail("cannot build the request headers");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abort));
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return common::fail(platform::curl::error_text(code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return common::fail(fmt::format("HTTP status {}", status));
  return {};
}

Client::Client(asio::any_io_executor executor, asio::any_io_executor blocking, Endpoint endpoint,
               std::string distinct_id, nlohmann::json person_properties, ClientOptions options)
    : executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      endpoint_(std::move(endpoint)),
      url_(batch_url(endpoint_.host)),
      distinct_id_(std::move(distinct_id)),
      options_(options),
      channel_(executor_, options.queue_limit + kControlRoom) {
  if (person_properties.is_object() && person_properties.contains("$set_once")) {
    set_once_ = std::move(person_properties["$set_once"]);
  }
}

Client::~Client() = default;

std::shared_ptr<Client> Client::start(asio::any_io_executor executor, asio::any_io_executor blocking, Endpoint endpoint,
                                      std::string distinct_id, nlohmann::json person_properties,
                                      ClientOptions options) {
  std::shared_ptr<Client> client(new Client(std::move(executor), std::move(blocking), std::move(endpoint),
                                            std::move(distinct_id), std::move(person_properties), options));
  asio::co_spawn(
      client->executor_, [client]() { return client->run(); }, asio::detached);
  return client;
}

bool Client::enqueue(std::string name, nlohmann::json properties) {
  if (queued_.fetch_add(1) >= options_.queue_limit) {
    queued_.fetch_sub(1);
    dropped_.fetch_add(1);
    return false;
  }
  PendingEvent event{std::move(name), std::move(properties), std::chrono::system_clock::now()};
  if (!channel_.try_send(boost::system::error_code{}, Message(Event{std::move(event)}))) {
    queued_.fetch_sub(1);
    return false;
  }
  return true;
}

void Client::tick() { (void)channel_.try_send(boost::system::error_code{}, Message(Tick{})); }

asio::awaitable<void> Client::flush(std::vector<PendingEvent>& batch) {
  if (const size_t dropped = dropped_.exchange(0); dropped > 0) {
    logger::warn(kLogTarget, "[telemetry] Event queue full, events dropped", {{"dropped", dropped}});
  }
  if (batch.empty()) co_return;
  std::vector<PendingEvent> taken = std::exchange(batch, {});
  batch.reserve(options_.batch_size);
  std::string body;
  try {
    body = batch_body(endpoint_, distinct_id_, taken, set_once_);
  } catch (const std::exception& e) {
    logger::warn(kLogTarget, "[telemetry] Failed to flush batch to PostHog", {{"err", e.what()}});
    co_return;
  }
  // The person properties ride on this client's first batch only, whether it arrives or not.
  set_once_ = nullptr;
  // Shared with the job: the job may outlive an aborted wait.
  auto abort = std::shared_ptr<const std::atomic<bool>>(shared_from_this(), &abort_);
  auto job = post_job(url_, std::move(body), options_.request_timeout, abort);
  common::Status posted = co_await asio::co_spawn(blocking_, std::move(job), asio::use_awaitable);
  if (!posted) logger::warn(kLogTarget, "[telemetry] Failed to flush batch to PostHog", {{"err", posted.error()}});
}

// Sends a tick into the client's channel every period, behind the events queued by then; ends
// with the client.
asio::awaitable<void> Client::ticker(std::weak_ptr<Client> weak, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto client = weak.lock();
    if (!client || !client->channel_.is_open()) co_return;
    // A full channel already holds batches' worth of events: that tick is not needed.
    (void)client->channel_.try_send(boost::system::error_code{}, Message(Tick{}));
    next += period;
  }
}

asio::awaitable<void> Client::run() {
  auto self = shared_from_this();
  if (!options_.manual_ticks) asio::co_spawn(executor_, ticker(weak_from_this(), options_.tick), asio::detached);
  std::vector<PendingEvent> batch;
  batch.reserve(options_.batch_size);
  for (;;) {
    boost::system::error_code ec;
    Message message = co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Every sender is gone: post what is left and end.
      co_await flush(batch);
      break;
    }
    if (std::holds_alternative<Tick>(message)) {
      co_await flush(batch);
    } else if (auto* event = std::get_if<Event>(&message)) {
      queued_.fetch_sub(1);
      batch.push_back(std::move(event->event));
      if (batch.size() >= options_.batch_size) co_await flush(batch);
    } else {
      co_await flush(batch);
      // Closed before the flush message is released, which tells the waiting shutdown: nothing
      // enters an ended client.
      channel_.close();
      break;
    }
  }
  channel_.close();
}

asio::awaitable<void> Client::shutdown() {
  using namespace asio::experimental::awaitable_operators;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto signal = std::make_shared<Signal>(executor_, 1);
  {
    auto done = std::make_shared<Done>();
    done->signal = signal;
    // A closed channel drops the message at once, which releases `done`.
    (void)channel_.try_send(boost::system::error_code{}, Message(Flush{std::move(done)}));
  }
  asio::steady_timer timer(executor_, options_.shutdown_wait);
  boost::system::error_code ignored;
  boost::system::error_code timer_ec;
  auto first = co_await (signal->async_receive(asio::redirect_error(asio::use_awaitable, ignored)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  if (first.index() == 1) {
    // A post that hangs must not hold Core's exit: it ends at its next progress check.
    abort_.store(true);
  }
}

}  // namespace telemetry::client
