#pragma once
// The brand document compiled into the program: names, assets, endpoints and device limits of the
// product this build is made for. Parsed once, on first use; read-only afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace branding {

struct PackagesConfig {
  std::string frontend_package;
  std::string desktop_package;
  std::string core_package;
};

struct DesktopConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string core_binary_name;
  std::string bundle_identifier;
  std::string company_name;
};

struct PreloadEntry {
  std::string href;
  std::string media;
};

struct AssetsConfig {
  std::string favicon;
  std::string titlebar_logo;
  std::string desktop_icon_source;
  std::vector<PreloadEntry> index_html_preload;
};

struct SupportConfig {
  std::string email;
  std::string discord_url;
  std::string wechat_url;
};

struct UpdaterConfig {
  std::string base_url;
  std::string app_id;
};

struct TelemetryConfig {
  bool enabled = false;
  std::string posthog_host;
  std::string posthog_api_key;

  // The brand allows telemetry and names where to send it.
  bool usable() const { return enabled && !posthog_host.empty() && !posthog_api_key.empty(); }
};

struct CdnConfig {
  std::string device_image_base_url;
};

struct HidConfig {
  std::optional<uint32_t> max_leds;
  std::optional<uint32_t> default_leds_per_meter;
};

struct ModelFamily {
  bool allowed = false;
  std::optional<uint32_t> max_leds;
};

struct SerialConfig {
  bool allow_all_models = false;
  std::optional<uint32_t> max_leds_default;
  std::map<std::string, ModelFamily> model_families;  // ascending byte order of family keys
};

struct DeviceConfig {
  std::vector<std::string> manufacturer_allowlist;
  bool qx01_passthrough = false;
  HidConfig hid;
  SerialConfig serial;
};

struct BrandConfig {
  std::string id;
  std::string display_name;
  std::string window_title;
  PackagesConfig packages;
  DesktopConfig desktop;
  AssetsConfig assets;
  SupportConfig support;
  UpdaterConfig updater;
  TelemetryConfig telemetry;
  CdnConfig cdn;
  DeviceConfig device;
};

common::Status decode(const common::json::Value& v, PackagesConfig& out);
common::Status decode(const common::json::Value& v, DesktopConfig& out);
common::Status decode(const common::json::Value& v, PreloadEntry& out);
common::Status decode(const common::json::Value& v, AssetsConfig& out);
common::Status decode(const common::json::Value& v, SupportConfig& out);
common::Status decode(const common::json::Value& v, UpdaterConfig& out);
common::Status decode(const common::json::Value& v, TelemetryConfig& out);
common::Status decode(const common::json::Value& v, CdnConfig& out);
common::Status decode(const common::json::Value& v, HidConfig& out);
common::Status decode(const common::json::Value& v, ModelFamily& out);
common::Status decode(const common::json::Value& v, SerialConfig& out);
common::Status decode(const common::json::Value& v, DeviceConfig& out);
common::Status decode(const common::json::Value& v, BrandConfig& out);

// Strict parse of a brand document; the error is the reader's text with its line and column.
common::Result<BrandConfig> parse_brand_config(std::string_view text);

// The compiled-in document, byte for byte.
std::string_view brand_document();

// The process-wide record. The first call parses the compiled-in document; a document that does
// not parse stops the process with "branding/brand.json must be valid JSON matching BrandConfig: ...".
const BrandConfig& brand_config();
std::string_view brand_display_name();
std::string_view brand_core_binary_name();

}  // namespace branding
