#include "model/screen_region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"

namespace manager {
namespace {

using ::testing::HasSubstr;

common::Result<ScreenRegion> read(std::string_view text) { return common::json::from_text<ScreenRegion>(text); }

TEST(ScreenRegionJson, EveryVariantRoundTripsThroughTextAndValue) {
  const std::vector<std::pair<ScreenRegion, std::string>> cases = {
      {ScreenRegion{ScreenRegion::Kind::Full}, R"({"kind":"full"})"},
      {ScreenRegion{ScreenRegion::Kind::Top}, R"({"kind":"top"})"},
      {ScreenRegion{ScreenRegion::Kind::Bottom}, R"({"kind":"bottom"})"},
      {ScreenRegion{ScreenRegion::Kind::Left}, R"({"kind":"left"})"},
      {ScreenRegion{ScreenRegion::Kind::Right}, R"({"kind":"right"})"},
      {ScreenRegion::custom(100, 50, 640, 360), R"({"kind":"custom","x":100,"y":50,"width":640,"height":360})"},
  };
  for (const auto& [region, text] : cases) {
    EXPECT_EQ(to_ordered_json(region).dump(), text);
    auto back = read(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, region);
    auto from_value = common::json::from_value<ScreenRegion>(to_json(region));
    ASSERT_TRUE(from_value.ok()) << text;
    EXPECT_EQ(*from_value, region);
  }
  EXPECT_EQ(common::json::dump_compact(to_json(ScreenRegion::custom(1, 2, 3, 4))),
            R"({"height":4,"kind":"custom","width":3,"x":1,"y":2})");
}

TEST(ScreenRegionJson, AcceptedForms) {
  const std::vector<std::pair<std::string, ScreenRegion>> cases = {
      {R"({"x": 1, "kind": "custom", "y": 2, "width": 3, "height": 4})", ScreenRegion::custom(1, 2, 3, 4)},
      {R"({"kind": "full", "x": 5})", ScreenRegion{}},
      {R"(["custom", 10, 20, 300, 200])", ScreenRegion::custom(10, 20, 300, 200)},
      {R"(["left"])", ScreenRegion{ScreenRegion::Kind::Left}},
      {R"({"kind":"custom","x":0,"y":0,"width":0,"height":0,"note":"z"})", ScreenRegion::custom(0, 0, 0, 0)},
      {R"({"kind":"custom","x":4294967295,"y":0,"width":1,"height":1})", ScreenRegion::custom(4294967295u, 0, 1, 1)},
  };
  for (const auto& [text, expected] : cases) {
    auto region = read(text);
    ASSERT_TRUE(region.ok()) << text << " -> " << region.error();
    EXPECT_EQ(*region, expected) << text;
  }
  EXPECT_EQ(to_ordered_json(*read(R"({"kind": "full", "x": 5})")).dump(), R"({"kind":"full"})");
}

TEST(ScreenRegionJson, RefusedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "expected internally tagged enum ScreenRegion"},
      {"true", "expected internally tagged enum ScreenRegion"},
      {"3", "expected internally tagged enum ScreenRegion"},
      {R"("full")", "invalid type: string \"full\", expected internally tagged enum ScreenRegion"},
      {R"({"x":1})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"top","kind":"left"})", "duplicate field `kind`"},
      {R"({"kind":1})", "invalid type: "},
      {R"({"kind":"Full"})",
       "unknown variant `Full`, expected one of `full`, `top`, `bottom`, `left`, `right`, `custom`"},
      {R"({"kind":"custom","x":1,"y":2,"width":3})", "missing field `height`"},
      {R"({"kind":"custom","x":1,"x":1,"y":2,"width":3,"height":4})", "duplicate field `x`"},
      {R"({"kind":"custom","x":4294967296,"y":0,"width":1,"height":1})", "invalid value: "},
      {R"({"kind":"custom","x":-1,"y":0,"width":1,"height":1})", "invalid value: "},
      {R"({"kind":"custom","x":1.5,"y":0,"width":1,"height":1})", "invalid type: "},
      {R"({"kind":"custom","x":"1","y":0,"width":1,"height":1})", "invalid type: "},
      {R"(["custom", 1, 2])", "invalid length 2, expected struct variant ScreenRegion::Custom with 4 elements"},
      {R"(["custom", 1, 2, 3, 4, 5])", "invalid length "},
      {R"(["left", 1])", "invalid length "},
  };
  for (const auto& [text, piece] : cases) {
    auto region = read(text);
    ASSERT_FALSE(region.ok()) << text;
    EXPECT_THAT(region.error(), HasSubstr(piece)) << text;
  }
}

}  // namespace
}  // namespace manager
