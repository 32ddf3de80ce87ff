#include "model/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "common/json.h"

namespace manager {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

common::Result<SegmentDefinition> read_segment(std::string_view text) {
  return common::json::from_text<SegmentDefinition>(text);
}

std::string written(const SegmentDefinition& segment) { return common::json::dump_compact(to_json(segment)); }

TEST(SegmentDefinitionJson, PlainSegmentHasExactlyFourKeysInDeclaredOrder) {
  SegmentDefinition segment{"left", "Left half", SegmentType::Linear, 30, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(to_ordered_json(segment).dump(),
            R"({"id":"left","name":"Left half","segment_type":"Linear","leds_count":30})");
}

TEST(SegmentDefinitionJson, EveryOptionalMemberRoundTrips) {
  SegmentDefinition segment{"m",
                            "Grid",
                            SegmentType::Preset,
                            3,
                            MatrixMap{2, 2, {0, -1, 1, 2}},
                            "https://x/y.png",
                            LayoutTransform{true, true}};
  EXPECT_EQ(
      to_ordered_json(segment).dump(),
      R"({"id":"m","name":"Grid","segment_type":"Preset","leds_count":3,"matrix":{"width":2,"height":2,)"
      R"("map":[0,-1,1,2]},"image_url":"https://x/y.png","transform":{"flip_horizontal":true,"flip_vertical":true}})");
  auto back = read_segment(to_ordered_json(segment).dump());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, segment);
  // The value form sorts the keys.
  EXPECT_EQ(written(segment).find(R"({"id":)"), 0u);
  EXPECT_LT(written(segment).find("\"image_url\""), written(segment).find("\"leds_count\""));
}

TEST(SegmentDefinitionJson, OnlyVerticalFlipIsWrittenAlone) {
  SegmentDefinition segment{"a", "A", SegmentType::Matrix, 1, MatrixMap{1, 1, {0}}, std::nullopt, {false, true}};
  EXPECT_THAT(to_ordered_json(segment).dump(), HasSubstr(R"("transform":{"flip_vertical":true})"));
  auto back = read_segment(to_ordered_json(segment).dump());
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->transform.flip_horizontal);
  EXPECT_TRUE(back->transform.flip_vertical);
}

TEST(SegmentDefinitionJson, ReadingCases) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_piece;
  };
  const std::string base = R"("id":"a","name":"A","leds_count":4)";
  const std::vector<Case> cases = {
      {"{" + base + R"(,"segment_type":"Linear","transform":{}})", true, ""},
      {"{" + base + R"(,"segment_type":"Linear","matrix":null,"image_url":null})", true, ""},
      {"{" + base + R"(,"segment_type":"Linear","transform":null})", false, "invalid type: null"},
      {"{" + base + R"(,"segment_type":"Linear","extra":[1,{"x":2}]})", true, ""},
      {"{" + base + R"(,"segment_type":"Preset","matrix":{"width":1,"height":1,"map":[0,1,2,3,-1]}})", true, ""},
      {"{" + base + R"(,"segment_type":"preset"})", false,
       "unknown variant `preset`, expected one of `Single`, `Linear`, `Matrix`, `Preset`"},
      {"{" + base + R"(,"segment_type":{"Matrix":null}})", true, ""},
      {R"({"id":"a","name":"A","segment_type":"Linear","leds_count":-1})", false, "invalid value: "},
      {R"({"id":"a","name":"A","segment_type":"Linear","leds_count":2.5})", false, "invalid type: "},
      {R"({"id":"a","name":"A","segment_type":"Linear"})", false, "missing field `leds_count`"},
      {R"({"id":"a","id":"b","name":"A","segment_type":"Linear","leds_count":1})", false, "duplicate field `id`"},
      {R"("a")", false, "expected struct SegmentDefinition"},
      {R"(["a","A","Linear",30])", true, ""},
      {R"(["a"])", false, "invalid length 1, expected struct SegmentDefinition with 7 elements"},
  };
  for (const auto& c : cases) {
    auto result = read_segment(c.text);
    EXPECT_EQ(result.ok(), c.ok) << c.text << (result.ok() ? "" : " -> " + result.error());
    if (!c.ok && !result.ok()) {
      EXPECT_THAT(result.error(), HasSubstr(c.error_piece)) << c.text;
    }
  }
}

TEST(SegmentDefinitionJson, ArrayFormReadsAsPlainLinearSegment) {
  auto segment = read_segment(R"(["id1","Name","Linear",30])");
  ASSERT_TRUE(segment.ok());
  EXPECT_EQ(*segment, (SegmentDefinition{"id1", "Name", SegmentType::Linear, 30, std::nullopt, std::nullopt, {}}));
}

TEST(SegmentDefinitionJson, MatrixKeepsNegativeCellsAndAnyMapLength) {
  auto segment = read_segment(
      R"({"id":"a","name":"A","segment_type":"Matrix","leds_count":2,"matrix":{"width":3,"height":3,"map":[-1,0,-1,1]}})");
  ASSERT_TRUE(segment.ok());
  EXPECT_EQ(segment->matrix->map, (std::vector<int64_t>{-1, 0, -1, 1}));
  EXPECT_THAT(written(*segment), HasSubstr(R"("map":[-1,0,-1,1])"));
}

TEST(ColorJson, RangeAndExtraKeys) {
  auto color = common::json::from_text<Color>(R"({"r":1,"g":2,"b":3,"a":9})");
  ASSERT_TRUE(color.ok());
  EXPECT_EQ(*color, (Color{1, 2, 3}));
  EXPECT_EQ(common::json::dump_compact(to_json(*color)), R"({"b":3,"g":2,"r":1})");
  auto too_red = common::json::from_text<Color>(R"({"r":256,"g":0,"b":0})");
  ASSERT_FALSE(too_red.ok());
  EXPECT_THAT(too_red.error(), StartsWith("invalid value: "));
}

TEST(LayoutNames, EnumerationsTravelAsTheirNames) {
  EXPECT_EQ(to_json(DeviceType::Unknown), "Unknown");
  EXPECT_EQ(to_json(DeviceType::Motherboard), "Motherboard");
  EXPECT_EQ(to_json(DeviceType::HeadsetStand), "HeadsetStand");
  EXPECT_EQ(static_cast<int>(DeviceType::Unknown), 21);
  EXPECT_EQ(to_json(SegmentType::Preset), "Preset");
}

TEST(OutputCapabilitiesJson, AbsentAllowedListIsNull) {
  OutputCapabilities caps{true, 1, 300, std::nullopt};
  EXPECT_EQ(common::json::dump_compact(to_json(caps)),
            R"({"allowed_total_leds":null,"editable":true,"max_total_leds":300,"min_total_leds":1})");
  caps.allowed_total_leds = std::vector<uint64_t>{60, 120};
  EXPECT_EQ(to_json(caps)["allowed_total_leds"], nlohmann::json({60, 120}));
}

TEST(LayoutTransformJson, NoFlipsIsEmptyObject) { EXPECT_EQ(to_ordered_json(LayoutTransform{}).dump(), "{}"); }

SegmentDefinition linear(std::string id, uint64_t leds) {
  return SegmentDefinition{std::move(id), "S", SegmentType::Linear, leds, std::nullopt, std::nullopt, {}};
}

TEST(SegmentRules, Table) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const OutputCapabilities open{true, 0, 1000, std::nullopt};
  SegmentDefinition single2{"s", "S", SegmentType::Single, 2, std::nullopt, std::nullopt, {}};
  SegmentDefinition single_matrix{"s", "S", SegmentType::Single, 1, MatrixMap{1, 1, {0}}, std::nullopt, {}};
  SegmentDefinition linear_matrix = linear("l", 1);
  linear_matrix.matrix = MatrixMap{1, 1, {0}};
  SegmentDefinition preset_bare{"p", "P", SegmentType::Preset, 4, std::nullopt, std::nullopt, {}};
  SegmentDefinition matrix_short{"m", "M", SegmentType::Matrix, 4, MatrixMap{2, 2, {0, 1, 2, -1}}, std::nullopt, {}};
  SegmentDefinition matrix_ok{"m", "M", SegmentType::Matrix, 3, MatrixMap{2, 2, {0, 1, 2, -1}}, std::nullopt, {}};
  // One LED on a grid of the given size; the map's length is not tied to the grid.
  auto sparse = [](SegmentType type, uint64_t width, uint64_t height) {
    return SegmentDefinition{"g", "G", type, 1, MatrixMap{width, height, {0}}, std::nullopt, {}};
  };
  const OutputCapabilities big{true, 0, 100'000, std::nullopt};
  const OutputCapabilities unbounded{true, 0, kMax, std::nullopt};

  struct Case {
    std::string name;
    std::vector<SegmentDefinition> segments;
    uint64_t output_leds;
    OutputCapabilities caps;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"single of two", {single2}, 2, open, "Single segment must have leds_count = 1"},
      {"single with matrix", {single_matrix}, 1, open, "Single segment cannot include matrix map"},
      {"linear with matrix", {linear_matrix}, 1, open, "Linear segment cannot include matrix map"},
      {"preset without matrix", {preset_bare}, 4, open, "Preset segment requires matrix map"},
      {"matrix count mismatch", {matrix_short}, 4, open, "Matrix leds_count mismatch: leds_count=4, map_has_leds=3"},
      {"matrix fits", {matrix_ok}, 3, open, ""},
      {"total short",
       {linear("a", 30), linear("b", 30)},
       64,
       open,
       "Segment total LED count 60 must equal output leds_count 64"},
      {"empty list", {}, 64, open, "Segment total LED count 0 must equal output leds_count 64"},
      {"out of range",
       {linear("a", 10)},
       10,
       OutputCapabilities{true, 20, 300, std::nullopt},
       "Total LED count 10 is outside allowed range 20..=300"},
      {"not allowed",
       {linear("a", 90)},
       90,
       OutputCapabilities{true, 0, 300, std::vector<uint64_t>{60, 120}},
       "Total LED count 90 is not allowed (allowed: [60, 120])"},
      {"allowed", {linear("a", 60)}, 60, OutputCapabilities{true, 0, 300, std::vector<uint64_t>{60, 120}}, ""},
      {"empty allowed list", {linear("a", 90)}, 90, OutputCapabilities{true, 0, 300, std::vector<uint64_t>{}}, ""},
      {"first failing rule wins", {single2, preset_bare}, 6, open, "Single segment must have leds_count = 1"},
      // A total past 64 bits counts as the largest value, never as what it wraps to.
      {"total wraps to the output's count",
       {linear("a", kMax - 29), linear("b", 60)},
       30,
       open,
       "Segment total LED count 18446744073709551615 must equal output leds_count 30"},
      {"total wraps, output takes the total",
       {linear("a", kMax - 29), linear("b", 60)},
       kMax,
       open,
       "Total LED count 18446744073709551615 is outside allowed range 0..=1000"},
      {"total wraps under no maximum",
       {linear("a", kMax), linear("b", 1)},
       kMax,
       OutputCapabilities{true, 0, kMax, std::nullopt},
       "Total LED count 18446744073709551615 is outside allowed range 0..=18446744073709551615"},
      // The grid is bounded by the output's maximum, but never below 65,536 cells (a frame of
      // a few LEDs spans far more cells than it has LEDs).
      {"grid whose cells overflow 64 bits",
       {sparse(SegmentType::Matrix, uint64_t{1} << 32, uint64_t{1} << 31)},
       1,
       open,
       "Matrix segment grid 4294967296x2147483648 exceeds 65536 cells"},
      {"grid past 65,536 cells",
       {sparse(SegmentType::Preset, 257, 256)},
       1,
       open,
       "Preset segment grid 257x256 exceeds 65536 cells"},
      {"grid of 65,536 cells", {sparse(SegmentType::Matrix, 256, 256)}, 1, open, ""},
      {"grid without a maximum",
       {sparse(SegmentType::Matrix, 65'537, 1)},
       1,
       unbounded,
       "Matrix segment grid 65537x1 exceeds 65536 cells"},
      {"grid up to a larger maximum", {sparse(SegmentType::Matrix, 1000, 100)}, 1, big, ""},
      {"grid past a larger maximum",
       {sparse(SegmentType::Matrix, 1000, 101)},
       1,
       big,
       "Matrix segment grid 1000x101 exceeds 100000 cells"},
      {"grid with a zero side", {sparse(SegmentType::Matrix, 0, kMax)}, 1, open, ""},
      {"largest total that fits",
       {linear("a", kMax - 1), linear("b", 1)},
       kMax,
       OutputCapabilities{true, 0, kMax, {}},
       ""},
  };
  for (const auto& c : cases) {
    auto status = layout::check_segment_definitions(c.segments, c.output_leds, c.caps);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << (status.ok() ? "" : status.error());
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace manager
