#include "telemetry/service.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.h"
#include "logger/log.h"
#include "telemetry/config.h"
#include "telemetry/crash.h"

namespace telemetry {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "core_lib::telemetry";

asio::awaitable<void> shutdown_client(std::shared_ptr<client::Client> client) { co_await client->shutdown(); }

// Named coroutines for the blocking pool: their arguments live in the frame.
asio::awaitable<nlohmann::json> summary_job(std::function<std::vector<probes::DisplaySize>()> displays) {
  co_return probes::hardware_summary(resource::system_info::host_system_info(),
                                     displays ? displays() : std::vector<probes::DisplaySize>{});
}
asio::awaitable<probes::CompetitorScan> competitor_job(probes::ProbeEnvironment environment) {
  co_return probes::probe_competitors(environment);
}

}  // namespace

struct Service::Probes {
  explicit Probes(asio::any_io_executor executor) : timer(std::move(executor)) {}
  std::atomic<bool> stopped{false};
  asio::steady_timer timer;  // the heartbeat's
};

std::string_view release_channel(std::string_view version) {
  for (std::string_view channel : {"dev", "beta", "alpha"}) {
    if (version.find(channel) != std::string_view::npos) return channel;
  }
  return "stable";
}

std::string locale_name(std::string_view setting) {
  // "de_DE.UTF-8@euro": the language and territory only.
  const auto cut = setting.find_first_of(".@");
  std::string name(setting.substr(0, cut));
  if (name.empty() || name == "C" || name == "POSIX") return "unknown";
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

std::string host_locale() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string_view setting(value);
    return locale_name(setting.substr(0, setting.find(':')));
  }
  return "unknown";
}

events::AppIdentity host_app_identity(std::string version) {
  struct utsname names {};
  std::string arch = ::uname(&names) == 0 ? names.machine : "unknown";
  return {std::move(version), "linux", std::move(arch)};
}

Service::Service(ServiceOptions options)
    : options_(std::move(options)), release_channel_(release_channel(options_.app.version)) {}

Service::~Service() {
  if (options_.drives_crash_hook) crash::set_reporting_enabled(false);
}

void Service::set_flag(bool enabled) {
  enabled_.store(enabled);
  if (options_.drives_crash_hook) crash::set_reporting_enabled(enabled);
}

void Service::capture(std::string_view event, nlohmann::json properties) {
  if (!enabled_.load()) return;
  if (!properties.is_object()) properties = nlohmann::json{{"value", std::move(properties)}};
  {
    std::lock_guard lock(state_mutex_);
    if (state_.config_dir) properties.emplace("session_id", state_.session_id);
  }
  // emplace keeps a key the event already carries.
  properties.emplace("app_version", options_.app.version);
  properties.emplace("release_channel", release_channel_);
  properties.emplace("os", options_.app.os);
  properties.emplace("arch", options_.app.arch);
  std::lock_guard slot(slot_mutex_);
  if (client_) client_->enqueue(std::string(event), std::move(properties));
}

void Service::capture_ws_client_connected(const std::filesystem::path& config_dir) {
  if (!enabled_.load()) return;
  capture("ws_client_connected",
          events::ws_client_connected_properties(events::configured_frontend_executable_name(config_dir)));
}

void Service::report_panic(std::string_view component, std::string_view message) {
  if (!enabled_.load()) return;
  capture("app_exception_event", crash::crash_report_properties(crash::crash_report_from_panic(component, message)));
}

void Service::report_runtime_error(std::string_view component, std::string_view message) {
  if (!enabled_.load()) return;
  capture("app_exception_event",
          crash::crash_report_properties(crash::crash_report_from_runtime_error(component, message, std::nullopt)));
}

void Service::report_unknown_device(const manager::inventory::DiscoveredPort& port, std::string_view reason) {
  if (!enabled_.load()) return;
  {
    std::lock_guard lock(reported_mutex_);
    if (!reported_.insert(events::unknown_device_key(port)).second) return;
  }
  capture("unknown_device_report", events::unknown_device_properties(port, reason));
}

void Service::init(const std::filesystem::path& config_dir) {
  config::TelemetryConfig record;
  {
    std::lock_guard file(common::file_lock(config::config_path(config_dir)));
    record = config::load_telemetry_config(config_dir);
  }
  {
    std::lock_guard lock(state_mutex_);
    state_.config_dir = config_dir;
    state_.distinct_id = record.distinct_id;
    state_.config_dir_hash = events::sha256_hex(config_dir.string());
    state_.session_id = config::new_uuid_v4();
    state_.session_start = std::chrono::steady_clock::now();
    state_.started = false;
    state_.probes.reset();
  }
  {
    std::lock_guard lock(reported_mutex_);
    reported_.clear();
  }
  if (record.enabled) {
    start_session();
  } else {
    logger::info(kLogTarget, "[telemetry] Disabled by user config");
  }
}

nlohmann::json Service::set_once_properties() const {
  return {{"$set_once",
           {{"os", options_.app.os},
            {"arch", options_.app.arch},
            {"locale", options_.locale},
            {"app_version", options_.app.version}}}};
}

void Service::start_session() {
  std::string distinct_id;
  std::string config_dir_hash;
  std::filesystem::path config_dir;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.config_dir || state_.started) return;
    state_.started = true;
    state_.session_id = config::new_uuid_v4();
    state_.session_start = std::chrono::steady_clock::now();
    distinct_id = state_.distinct_id;
    config_dir_hash = state_.config_dir_hash;
    config_dir = *state_.config_dir;
  }
  set_flag(true);
  if (options_.brand.usable()) {
    auto client = client::Client::start(options_.executor, options_.blocking,
                                        {options_.brand.posthog_host, options_.brand.posthog_api_key}, distinct_id,
                                        set_once_properties(), options_.client);
    std::shared_ptr<client::Client> previous;
    {
      std::lock_guard slot(slot_mutex_);
      previous = std::exchange(client_, std::move(client));
    }
    if (previous) asio::co_spawn(options_.executor, shutdown_client(std::move(previous)), asio::detached);
  }
  if (auto report = crash::take_pending_crash_report(config_dir)) {
    capture("app_exception_event", crash::crash_report_properties(*report));
  }
  capture("app_started", events::app_started_properties(options_.app, config_dir_hash));
  if (options_.run_probes) {
    auto probes = std::make_shared<Probes>(options_.executor);
    start_probes(probes);
    std::lock_guard lock(state_mutex_);
    state_.probes = probes;
  }
  logger::info(kLogTarget, "[telemetry] Initialized");
}

void Service::set_display_source(std::function<std::vector<probes::DisplaySize>()> source) {
  std::lock_guard lock(state_mutex_);
  state_.displays = std::move(source);
}

void Service::start_probes(const std::shared_ptr<Probes>& probes) {
  std::weak_ptr<Service> self = weak_from_this();
  asio::co_spawn(options_.executor, hardware_task(self, probes), asio::detached);
  asio::co_spawn(options_.executor, competitor_task(self, probes), asio::detached);
  asio::co_spawn(options_.executor, heartbeat_task(self, probes), asio::detached);
}

asio::awaitable<void> Service::hardware_task(std::weak_ptr<Service> self, std::shared_ptr<Probes> probes) {
  nlohmann::json properties = nlohmann::json::object();
  asio::any_io_executor blocking;
  std::function<std::vector<probes::DisplaySize>()> displays;
  if (auto service = self.lock()) {
    blocking = service->options_.blocking;
    std::lock_guard lock(service->state_mutex_);
    displays = service->state_.displays;
  }
  if (!blocking) co_return;
  try {
    auto job = summary_job(std::move(displays));
    properties = co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception&) {
    properties = nlohmann::json::object();
  }
  if (probes->stopped.load()) co_return;
  if (auto service = self.lock()) service->capture("system_hardware_info", std::move(properties));
}

asio::awaitable<void> Service::competitor_task(std::weak_ptr<Service> self, std::shared_ptr<Probes> probes) {
  asio::any_io_executor blocking;
  probes::ProbeEnvironment environment;
  if (auto service = self.lock()) {
    blocking = service->options_.blocking;
    environment = service->options_.probe_environment;
  }
  if (!blocking) co_return;
  std::optional<probes::CompetitorScan> scan;
  try {
    auto job = competitor_job(std::move(environment));
    scan = co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception&) {
    co_return;
  }
  if (probes->stopped.load()) co_return;
  auto properties = probes::competitor_properties(*scan);
  if (!properties) co_return;
  if (auto service = self.lock()) service->capture("competitor_detected", std::move(*properties));
}

asio::awaitable<void> Service::heartbeat_task(std::weak_ptr<Service> self, std::shared_ptr<Probes> probes) {
  std::chrono::milliseconds interval{};
  std::filesystem::path proc_root;
  if (auto service = self.lock()) {
    interval = service->options_.heartbeat_interval;
    proc_root = service->options_.probe_environment.proc_root;
  }
  const std::string pid = std::to_string(::getpid());
  auto previous = probes::sample_process(proc_root, pid);
  auto previous_at = std::chrono::steady_clock::now();
  for (;;) {
    probes->timer.expires_after(interval);
    boost::system::error_code ec;
    co_await probes->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || probes->stopped.load()) co_return;
    auto current = probes::sample_process(proc_root, pid);
    const auto now = std::chrono::steady_clock::now();
    if (!current) continue;
    if (previous) {
      auto properties =
          probes::heartbeat_properties(*previous, *current, now - previous_at, std::thread::hardware_concurrency());
      if (auto service = self.lock()) {
        service->capture("performance_heartbeat", std::move(properties));
      } else {
        co_return;
      }
    }
    previous = current;
    previous_at = now;
  }
}

void Service::stop_background_tasks() {
  std::shared_ptr<Probes> probes;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.config_dir) return;
    probes = std::move(state_.probes);
  }
  if (!probes) return;
  probes->stopped.store(true);
  // The timer belongs to the runtime: it is cancelled there.
  asio::post(options_.executor, [probes] { probes->timer.cancel(); });
}

void Service::set_enabled(const std::filesystem::path& config_dir, bool enabled) {
  {
    std::lock_guard file(common::file_lock(config::config_path(config_dir)));
    auto record = config::load_telemetry_config(config_dir);
    record.enabled = enabled;
    if (auto saved = config::save_telemetry_config(config_dir, record); !saved) {
      logger::warn(kLogTarget, "[telemetry] Failed to persist enabled state", {{"err", saved.error()}});
    }
  }
  if (enabled) {
    start_session();
  } else {
    stop_background_tasks();
    set_flag(false);
    {
      std::lock_guard lock(state_mutex_);
      if (state_.config_dir) state_.started = false;
    }
    std::shared_ptr<client::Client> client;
    {
      std::lock_guard slot(slot_mutex_);
      client = std::move(client_);
    }
    // What the client already holds is still posted; the call does not wait for it.
    if (client) asio::co_spawn(options_.executor, shutdown_client(std::move(client)), asio::detached);
  }
  logger::info(kLogTarget, "[telemetry] Telemetry enabled state changed", {{"enabled", enabled}});
}

asio::awaitable<void> Service::shutdown() {
  std::shared_ptr<client::Client> client;
  {
    std::lock_guard slot(slot_mutex_);
    client = std::move(client_);
  }
  if (client) co_await client->shutdown();
  set_flag(false);
  {
    std::lock_guard lock(state_mutex_);
    if (state_.config_dir) state_.started = false;
  }
  logger::info(kLogTarget, "[telemetry] Shut down");
}

uint64_t Service::session_seconds() const {
  std::lock_guard lock(state_mutex_);
  if (!state_.config_dir) return 0;
  const auto elapsed = std::chrono::steady_clock::now() - state_.session_start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void Service::tick_client() {
  std::lock_guard slot(slot_mutex_);
  if (client_) client_->tick();
}

}  // namespace telemetry
