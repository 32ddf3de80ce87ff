#include "branding/brand.h"

#include <cstdlib>
#include <mutex>

#include "logger/logger.h"

namespace branding {

extern const unsigned char kBrandDocument[];
extern const std::size_t kBrandDocument_size;

using common::Status;
using common::json::RecordReader;
using common::json::Value;

Status decode(const Value& v, PackagesConfig& out) {
  return RecordReader("PackagesConfig")
      .required("frontendPackage", out.frontend_package)
      .required("desktopPackage", out.desktop_package)
      .required("corePackage", out.core_package)
      .read(v);
}

Status decode(const Value& v, DesktopConfig& out) {
  return RecordReader("DesktopConfig")
      .required("productName", out.product_name)
      .required("mainBinaryName", out.main_binary_name)
      .required("coreBinaryName", out.core_binary_name)
      .required("bundleIdentifier", out.bundle_identifier)
      .required("companyName", out.company_name)
      .read(v);
}

Status decode(const Value& v, PreloadEntry& out) {
  return RecordReader("PreloadEntry").required("href", out.href).required("media", out.media).read(v);
}

Status decode(const Value& v, AssetsConfig& out) {
  return RecordReader("AssetsConfig")
      .required("favicon", out.favicon)
      .required("titlebarLogo", out.titlebar_logo)
      .required("desktopIconSource", out.desktop_icon_source)
      .defaulted("indexHtmlPreload", out.index_html_preload)
      .read(v);
}

Status decode(const Value& v, SupportConfig& out) {
  return RecordReader("SupportConfig")
      .required("email", out.email)
      .defaulted("discordUrl", out.discord_url)
      .defaulted("wechatUrl", out.wechat_url)
      .read(v);
}

Status decode(const Value& v, UpdaterConfig& out) {
  return RecordReader("UpdaterConfig").defaulted("baseUrl", out.base_url).defaulted("appId", out.app_id).read(v);
}

Status decode(const Value& v, TelemetryConfig& out) {
  return RecordReader("TelemetryConfig")
      .defaulted("enabled", out.enabled)
      .defaulted("posthogHost", out.posthog_host)
      .defaulted("posthogApiKey", out.posthog_api_key)
      .read(v);
}

Status decode(const Value& v, CdnConfig& out) {
  return RecordReader("CdnConfig").defaulted("deviceImageBaseUrl", out.device_image_base_url).read(v);
}

Status decode(const Value& v, HidConfig& out) {
  return RecordReader("HidConfig")
      .defaulted("maxLeds", out.max_leds)
      .defaulted("defaultLedsPerMeter", out.default_leds_per_meter)
      .read(v);
}

Status decode(const Value& v, ModelFamily& out) {
  return RecordReader("ModelFamily").defaulted("allowed", out.allowed).defaulted("maxLeds", out.max_leds).read(v);
}

Status decode(const Value& v, SerialConfig& out) {
  return RecordReader("SerialConfig")
      .defaulted("allowAllModels", out.allow_all_models)
      .defaulted("maxLedsDefault", out.max_leds_default)
      .defaulted("modelFamilies", out.model_families)
      .read(v);
}

Status decode(const Value& v, DeviceConfig& out) {
  return RecordReader("DeviceConfig")
      .defaulted("manufacturerAllowlist", out.manufacturer_allowlist)
      .defaulted("qx01Passthrough", out.qx01_passthrough)
      .required("hid", out.hid)
      .required("serial", out.serial)
      .read(v);
}

Status decode(const Value& v, BrandConfig& out) {
  return RecordReader("BrandConfig")
      .required("id", out.id)
      .required("displayName", out.display_name)
      .required("windowTitle", out.window_title)
      .required("packages", out.packages)
      .required("desktop", out.desktop)
      .required("assets", out.assets)
      .required("support", out.support)
      .defaulted("updater", out.updater)
      .defaulted("telemetry", out.telemetry)
      .defaulted("cdn", out.cdn)
      .required("device", out.device)
      .read(v);
}

common::Result<BrandConfig> parse_brand_config(std::string_view text) {
  return common::json::from_text<BrandConfig>(text);
}

std::string_view brand_document() {
  return std::string_view(reinterpret_cast<const char*>(kBrandDocument), kBrandDocument_size);
}

const BrandConfig& brand_config() {
  static std::once_flag once;
  static BrandConfig* record = nullptr;
  std::call_once(once, [] {
    auto parsed = parse_brand_config(brand_document());
    if (!parsed) {
      // Only a broken build gets here; nothing can run without the brand.
      logger::write_stderr("branding/brand.json must be valid JSON matching BrandConfig: " + parsed.error() + "\n");
      std::exit(101);
    }
    record = new BrandConfig(std::move(*parsed));  // lives until the process ends
  });
  return *record;
}

std::string_view brand_display_name() { return brand_config().display_name; }

std::string_view brand_core_binary_name() { return brand_config().desktop.core_binary_name; }

}  // namespace branding
