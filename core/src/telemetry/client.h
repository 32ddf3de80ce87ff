#pragma once
// The batch client: one task on the asynchronous runtime that collects captured events in batches
// of at most 20 and posts each batch to the analytics service's batch capture endpoint. Posts run
// on the blocking pool; capture never waits on them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace telemetry::client {

struct ClientOptions {
  // Batches that have not filled up leave at the next tick. Ticks queue behind the events
  // captured before them.
  std::chrono::milliseconds tick{5000};
  // Tests deliver ticks themselves (Client::tick) instead of the timer.
  bool manual_ticks = false;
  size_t batch_size = 20;
  // Events waiting for the client beyond this many are dropped (one warning per flush).
  size_t queue_limit = 10'000;
  std::chrono::seconds request_timeout{30};
  // How long shutdown waits for the client to post what it holds.
  std::chrono::milliseconds shutdown_wait{2000};
};

// Where batches go; the brand's host and project key.
struct Endpoint {
  std::string host;
  std::string api_key;
};

// "<host without trailing slashes>/batch/".
std::string batch_url(std::string_view host);

// The request body of one batch; `set_once` (an object, or null) rides on the first element.
// Invalid UTF-8 in any text is written as U+FFFD.
struct PendingEvent {
  std::string name;
  nlohmann::json properties;
  std::chrono::system_clock::time_point captured_at;
};
std::string batch_body(const Endpoint& endpoint, std::string_view distinct_id, const std::vector<PendingEvent>& batch,
                       const nlohmann::json& set_once);

// Posts one body; fails on a transport error, a status outside 200..299, or when `abort` is set
// while the request runs. http and https only, TLS verified, no redirects.
common::Status post_batch(const std::string& url, const std::string& body, std::chrono::seconds timeout,
                          const std::atomic<bool>& abort);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the task on `executor`; posts run on `blocking`. `person_properties` is
  // {"$set_once": {...}}; its inner object rides on the first posted event of this client.
  static std::shared_ptr<Client> start(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                                       Endpoint endpoint, std::string distinct_id, nlohmann::json person_properties,
                                       ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one event; never waits. False when it was dropped (client ended or queue full).
  bool enqueue(std::string name, nlohmann::json properties);
  // With manual ticks: a tick behind the events queued so far.
  void tick();
  // Asks the client to post what it holds and end; waits for that at most shutdown_wait, then
  // aborts a post still in flight.
  boost::asio::awaitable<void> shutdown();

 private:
  struct Tick {};
  struct Event {
    PendingEvent event;
  };
  struct Flush {
    std::shared_ptr<void> done;  // released once the flush is over (or the message is dropped)
  };
  using Message = std::variant<Tick, Event, Flush>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

  Client(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking, Endpoint endpoint,
         std::string distinct_id, nlohmann::json person_properties, ClientOptions options);
  boost::asio::awaitable<void> run();
  static boost::asio::awaitable<void> ticker(std::weak_ptr<Client> client, std::chrono::milliseconds period);
  boost::asio::awaitable<void> flush(std::vector<PendingEvent>& batch);

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
  Endpoint endpoint_;
  std::string url_;
  std::string distinct_id_;
  nlohmann::json set_once_;  // taken by the first flush
  ClientOptions options_;
  Channel channel_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> dropped_{0};
  std::atomic<bool> abort_{false};
};

}  // namespace telemetry::client
