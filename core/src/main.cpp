// Core's entry: command line, logger, settings, then wait for a stop signal.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "branding/brand.h"
#include "common/files.h"
#include "common/thread_name.h"
#include "entry/dirs.h"
#include "logger/logger.h"
#include "manager/store/settings_files.h"

namespace {

constexpr std::string_view kLogTarget = "Core";

struct Options {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> log_dir;
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--config-dir" || arg == "--log-dir") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%.*s requires a value\n", static_cast<int>(arg.size()), arg.data());
        return std::nullopt;
      }
      auto& slot = arg == "--config-dir" ? options.config_dir : options.log_dir;
      slot = std::filesystem::path(argv[++i]);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  common::set_thread_name("main");
  auto options = parse_args(argc, argv);
  if (!options) return 1;

  logger::LoggerConfig log_config;
  log_config.log_dir = options->log_dir ? options->log_dir : entry::default_log_dir();
  log_config.app_name = std::string(branding::brand_core_binary_name());
  log_config.version = CORE_VERSION_TEXT;
  if (auto r = logger::init(log_config); !r) {
    std::fprintf(stderr, "Failed to initialize core logger: %s\n", r.error().c_str());
  }

  auto config_dir = options->config_dir ? options->config_dir : entry::default_config_dir();
  if (!config_dir) {
    std::fprintf(stderr, "Failed to resolve the configuration directory\n");
    return 101;
  }
  if (auto made = common::create_dirs(*config_dir); !made) {
    std::fprintf(stderr, "Failed to create config dir '%s': %s\n", config_dir->c_str(), made.error().c_str());
    return 1;
  }

  auto core_config = manager::store::load_core_config(*config_dir);
  if (!core_config) logger::warn(kLogTarget, "[config] Failed to load core config", {{"err", core_config.error()}});
  auto controllers = manager::store::load_controller_enabled_ids(*config_dir);
  if (!controllers) {
    logger::warn(kLogTarget, "[plugins] Failed to load controller plugin enabled map", {{"err", controllers.error()}});
  }

  // Block the stop signals in every thread and wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  logger::info(kLogTarget, "[main] core running",
               {{"brand", branding::brand_display_name()}, {"config_dir", *config_dir}});
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  logger::info(kLogTarget, "[main] Shutdown requested", {{"signal", signal_number}});
  logger::flush();
  return 0;
}
