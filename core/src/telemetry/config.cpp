#include "telemetry/config.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "logger/log.h"

namespace telemetry::config {
namespace {

constexpr std::string_view kLogTarget = "core_lib::telemetry::config";

common::Status decode_record(const common::json::Value& v, TelemetryConfig& out) {
  return common::json::RecordReader("TelemetryConfig")
      .required("distinctId", out.distinct_id)
      .required("enabled", out.enabled)
      .read(v);
}

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& config_dir) { return config_dir / kFileName; }

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's generator as a fallback: the identity needs to be unique, not secret.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::optional<TelemetryConfig> parse_telemetry_config(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value || value->kind != common::json::Value::Kind::Object) return std::nullopt;
  TelemetryConfig config;
  if (!decode_record(*value, config)) return std::nullopt;
  return config;
}

std::string serialize_telemetry_config(const TelemetryConfig& config) {
  nlohmann::ordered_json record;
  record["distinctId"] = config.distinct_id;
  record["enabled"] = config.enabled;
  return common::json::dump_pretty(record);
}

common::Status save_telemetry_config(const std::filesystem::path& config_dir, const TelemetryConfig& config) {
  const auto target = config_path(config_dir);
  std::string text;
  try {
    text = serialize_telemetry_config(config);
  } catch (const std::exception& e) {
    return common::fail(fmt::format("Failed to serialize telemetry config: {}", e.what()));
  }
  common::WriteFailure failure;
  if (auto written = common::write_file_atomic(target, text, &failure); !written) {
    const auto tmp = failure.temporary.string();
    switch (failure.stage) {
      case common::WriteFailure::Stage::Create:
        return common::fail(fmt::format("Failed to create telemetry config '{}': {}", tmp, failure.os_error));
      case common::WriteFailure::Stage::Write:
        return common::fail(fmt::format("Failed to write telemetry config '{}': {}", tmp, failure.os_error));
      case common::WriteFailure::Stage::Move:
        return common::fail(
            fmt::format("Failed to move telemetry config '{}' -> '{}': {}", tmp, target.string(), failure.os_error));
    }
  }
  return {};
}

TelemetryConfig load_telemetry_config(const std::filesystem::path& config_dir) {
  const auto path = config_path(config_dir);
  std::error_code ec;
  const bool exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  bool damaged = false;
  if (exists) {
    auto text = common::read_text_file(path);
    if (text) {
      if (auto parsed = parse_telemetry_config(*text)) return *parsed;
    }
    logger::warn(kLogTarget, "[telemetry] Failed to parse telemetry config, creating new one");
    damaged = true;
  }
  TelemetryConfig fresh{new_uuid_v4(), !damaged};
  if (auto saved = save_telemetry_config(config_dir, fresh); !saved) {
    logger::warn(kLogTarget, "[telemetry] Failed to save initial config", {{"err", saved.error()}});
  }
  return fresh;
}

}  // namespace telemetry::config
