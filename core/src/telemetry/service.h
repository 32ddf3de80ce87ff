#pragma once
// The telemetry of a running Core: the user's switch with its session, capture with the common
// properties, the batch client when the brand allows sending, crash reports and the background
// probes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "branding/brand.h"
#include "telemetry/client.h"
#include "telemetry/events.h"
#include "telemetry/probes.h"
#include "telemetry/telemetry.h"

namespace telemetry {

// "dev", "beta" or "alpha" when the version text contains it (searched in that order), else "stable".
std::string_view release_channel(std::string_view version);
// A locale setting as a language name: "de_DE.UTF-8" -> "de-DE"; "C", "POSIX" and "" -> "unknown".
std::string locale_name(std::string_view setting);
// The first set of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG, as a language name.
std::string host_locale();
// "linux" and the machine uname reports, with the given version text.
events::AppIdentity host_app_identity(std::string version);

struct ServiceOptions {
  events::AppIdentity app;
  std::string locale = "unknown";
  // Where events go; the client runs only when the brand allows it (branding::TelemetryConfig::usable).
  branding::TelemetryConfig brand;
  boost::asio::any_io_executor executor;  // the client task and the probes
  boost::asio::any_io_executor blocking;  // posts and blocking probe work
  client::ClientOptions client;
  bool run_probes = true;
  probes::ProbeEnvironment probe_environment;
  std::chrono::milliseconds heartbeat_interval{60'000};
  // The process's own telemetry: the crash hook writes reports only while its session runs.
  bool drives_crash_hook = false;
};

class Service : public Telemetry, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions options);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool is_enabled() const override { return enabled_.load(); }
  void capture(std::string_view event, nlohmann::json properties) override;
  void capture_ws_client_connected(const std::filesystem::path& config_dir) override;
  void report_panic(std::string_view component, std::string_view message) override;
  void set_enabled(const std::filesystem::path& config_dir, bool enabled) override;
  void report_unknown_device(const manager::inventory::DiscoveredPort& port, std::string_view reason) override;

  // Where the hardware summary takes its displays from (called on the blocking pool); none: no
  // displays. Set it before init.
  void set_display_source(std::function<std::vector<probes::DisplaySize>()> source);
  // Reads telemetry.json and starts the session when the user's switch is on.
  void init(const std::filesystem::path& config_dir);
  // Starts a session unless one runs or init has not run: new session id, client, pending crash
  // report, "app_started", background probes.
  void start_session();
  void stop_background_tasks();
  // Lets the client post what it holds (at most the client's shutdown wait), then switches off.
  boost::asio::awaitable<void> shutdown();
  // "app_exception_event" for an error that ended the asynchronous main.
  void report_runtime_error(std::string_view component, std::string_view message);

  // Whole seconds since the session started; 0 before init.
  uint64_t session_seconds() const;
  // {"$set_once": {"os", "arch", "locale", "app_version"}}.
  nlohmann::json set_once_properties() const;
  // The running client's manual tick (tests).
  void tick_client();

 private:
  struct Probes;
  struct State {
    std::optional<std::filesystem::path> config_dir;
    std::string distinct_id;
    std::string config_dir_hash;
    std::string session_id;
    std::chrono::steady_clock::time_point session_start{};
    bool started = false;
    std::shared_ptr<Probes> probes;
    std::function<std::vector<probes::DisplaySize>()> displays;
  };

  void set_flag(bool enabled);
  void start_probes(const std::shared_ptr<Probes>& probes);
  static boost::asio::awaitable<void> hardware_task(std::weak_ptr<Service> self, std::shared_ptr<Probes> probes);
  static boost::asio::awaitable<void> competitor_task(std::weak_ptr<Service> self, std::shared_ptr<Probes> probes);
  static boost::asio::awaitable<void> heartbeat_task(std::weak_ptr<Service> self, std::shared_ptr<Probes> probes);

  ServiceOptions options_;
  std::string release_channel_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex state_mutex_;
  State state_;
  std::mutex slot_mutex_;
  std::shared_ptr<client::Client> client_;
  std::mutex reported_mutex_;
  std::set<std::string> reported_;
};

}  // namespace telemetry
