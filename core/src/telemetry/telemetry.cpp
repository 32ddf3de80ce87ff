#include "telemetry/telemetry.h"

#include "logger/log.h"

namespace telemetry {

namespace {
constexpr std::string_view kLogTarget = "core_lib::telemetry";
}

void InactiveTelemetry::set_enabled(const std::filesystem::path&, bool enabled) {
  enabled_.store(enabled);
  logger::info(kLogTarget, "[telemetry] Telemetry enabled state changed", {{"enabled", enabled}});
}

}  // namespace telemetry
