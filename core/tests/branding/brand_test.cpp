#include "branding/brand.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace branding {
namespace {

TEST(BrandDocument, ShippedDocumentParsesWithItsValues) {
  const BrandConfig& brand = brand_config();
  EXPECT_EQ(brand.id, "tevra");
  EXPECT_EQ(brand_display_name(), "TEVRA");
  EXPECT_EQ(brand_core_binary_name(), "Core");
  EXPECT_EQ(brand.desktop.bundle_identifier, "com.tevra.desktop");
  ASSERT_EQ(brand.assets.index_html_preload.size(), 2u);
  EXPECT_EQ(brand.assets.index_html_preload[1].media, "(prefers-color-scheme: dark)");
  EXPECT_FALSE(brand.telemetry.enabled);
  EXPECT_TRUE(brand.telemetry.posthog_api_key.empty());
  EXPECT_FALSE(brand.telemetry.usable());
  EXPECT_TRUE(brand.cdn.device_image_base_url.ends_with("/assets/device/"));
  EXPECT_EQ(brand.device.hid.max_leds, 290u);
  EXPECT_FALSE(brand.device.serial.max_leds_default.has_value());
  ASSERT_TRUE(brand.device.serial.model_families.contains("qx0100"));
  EXPECT_TRUE(brand.device.serial.model_families.at("qx0100").allowed);
  // The compiled-in text is the file as kept in the tree, CR LF line ends included.
  EXPECT_NE(brand_document().find("{\r\n  \"id\": \"tevra\""), std::string_view::npos);
}

TEST(BrandDocument, EveryThreadSeesTheSameRecord) {
  std::vector<const BrandConfig*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &brand_config(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
}

// A minimal valid document with `members` spliced in at the top level or in place of a section.
std::string document(std::string_view device = R"({"hid":{},"serial":{}})", std::string_view extra = "") {
  return std::string(R"({"id":"x","displayName":"X","windowTitle":"X",
    "packages":{"frontendPackage":"a","desktopPackage":"b","corePackage":"c"},
    "desktop":{"productName":"p","mainBinaryName":"m","coreBinaryName":"c","bundleIdentifier":"b","companyName":"c"},
    "assets":{"favicon":"f","titlebarLogo":"t","desktopIconSource":"d"},
    "support":{"email":"e"},
    "device":)") +
         std::string(device) + std::string(extra) + "}";
}

TEST(BrandDocument, OptionalSectionsTakeTheirDefaults) {
  auto brand = parse_brand_config(document());
  ASSERT_TRUE(brand.ok()) << brand.error();
  EXPECT_TRUE(brand->updater.base_url.empty());
  EXPECT_TRUE(brand->cdn.device_image_base_url.empty());
  EXPECT_FALSE(brand->telemetry.enabled);
  EXPECT_TRUE(brand->support.discord_url.empty());
  EXPECT_FALSE(brand->device.hid.max_leds.has_value());
}

TEST(BrandDocument, FamiliesAreOrderedByKeyAndARepeatedFamilyKeepsItsLastValue) {
  auto brand = parse_brand_config(
      document(R"({"hid":{"maxLeds":null},"serial":{"modelFamilies":{"b":{"allowed":true},"A":{},"b":{"maxLeds":5}}}})",
               R"(,"unknown":{"deep":[null]})"));
  ASSERT_TRUE(brand.ok()) << brand.error();
  const auto& families = brand->device.serial.model_families;
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families.begin()->first, "A");
  EXPECT_FALSE(families.at("b").allowed);
  EXPECT_EQ(families.at("b").max_leds, 5u);
  EXPECT_FALSE(brand->device.hid.max_leds.has_value());
}

TEST(BrandDocument, TelemetryNeedsHostAndKey) {
  auto brand = parse_brand_config(
      document(R"({"hid":{},"serial":{}})", R"(,"telemetry":{"enabled":true,"posthogHost":"https://h"})"));
  ASSERT_TRUE(brand.ok()) << brand.error();
  EXPECT_FALSE(brand->telemetry.usable());
}

struct Refusal {
  std::string document;
  std::string starts_with;
};

TEST(BrandDocument, RefusalsNameTheProblem) {
  std::vector<Refusal> cases = {
      {document(R"({"serial":{}})"), "missing field `hid`"},
      {document(R"({"hid":{}})"), "missing field `serial`"},
      {R"({"displayName":"X"})", "missing field `id`"},
      {document(R"({"hid":{"maxLeds":-1},"serial":{}})"), "invalid value: integer `-1`, expected u32"},
      {document(R"({"hid":{"maxLeds":1.5},"serial":{}})"), "invalid type: floating point `1.5`, expected u32"},
      {document(R"({"hid":{"maxLeds":4294967296},"serial":{}})"), "invalid value: integer `4294967296`, expected u32"},
      {document(R"({"hid":{},"serial":{}})", R"(,"support":{"email":"e","discordUrl":null})"),
       "duplicate field `support`"},
      {document(R"({"hid":{},"serial":{},"hid":{}})"), "duplicate field `hid`"},
      {document() + " trailing", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto brand = parse_brand_config(c.document);
    ASSERT_FALSE(brand.ok()) << c.document;
    EXPECT_TRUE(brand.error().starts_with(c.starts_with)) << brand.error();
    EXPECT_NE(brand.error().find(" at line "), std::string::npos) << brand.error();
  }
}

TEST(BrandDocument, NullIsRefusedForAStringWithADefault) {
  std::string doc = document();
  doc.replace(doc.find(R"({"email":"e"})"), 13, R"({"email":"e","discordUrl":null})");
  auto brand = parse_brand_config(doc);
  ASSERT_FALSE(brand.ok());
  EXPECT_TRUE(brand.error().starts_with("invalid type: null, expected a string")) << brand.error();
}

}  // namespace
}  // namespace branding
