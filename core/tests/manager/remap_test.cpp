#include "manager/remap.h"

#include <gtest/gtest.h>

namespace manager::device {
namespace {

OutputShape linear(std::string id, std::string name, uint64_t leds) {
  return OutputShape{std::move(id), std::move(name), SegmentType::Linear, leds, std::nullopt};
}

PersistedDeviceConfig config_for(const std::vector<std::string>& ids) {
  PersistedDeviceConfig config;
  for (const auto& id : ids) {
    config.device.layout[id] = PersistedOutputLayout{"nick-" + id, {}, {}};
    PersistedOutputEffectsConfig effects;
    effects.id = id;
    effects.selected = "fx-" + id;
    config.effects.outputs.push_back(effects);
  }
  return config;
}

TEST(RemapOutputIds, SameIdsChangeNothing) {
  auto config = config_for({"a", "b"});
  auto before = config;
  auto map = remap_output_ids(config, {linear("a", "Fan", 20), linear("b", "Strip", 30)},
                              {linear("a", "Other", 99), linear("b", "Strip", 31)});
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(config, before);
}

TEST(RemapOutputIds, NameTypeAndCountPairInFirstStageAndRekey) {
  auto config = config_for({"channel_1"});
  auto map = remap_output_ids(config, {linear("channel_1", "Fan", 20), linear("keep", "Keep", 5)},
                              {linear("ch1", "Fan", 20), linear("keep", "Keep", 5), linear("extra", "Extra", 8)});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"channel_1", "ch1"}}));
  EXPECT_EQ(config.device.layout.count("channel_1"), 0u);
  EXPECT_EQ(config.device.layout.at("ch1").nickname, "nick-channel_1");
  EXPECT_EQ(config.effects.outputs.at(0).id, "ch1");
  EXPECT_EQ(config.effects.outputs.at(0).selected, "fx-channel_1");
}

TEST(RemapOutputIds, AmbiguousGroupsPairNothing) {
  auto config = config_for({"a", "b"});
  auto map = remap_output_ids(config, {linear("a", "Strip", 30), linear("b", "Strip", 30)},
                              {linear("c", "Strip", 30), linear("d", "Strip", 30)});
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(config.effects.outputs.at(0).id, "a");
}

TEST(RemapOutputIds, LeftoverPairIsMatchedWhateverItsShape) {
  auto config = config_for({"old"});
  OutputShape matrix{"new", "Panel", SegmentType::Matrix, 64, MatrixMap{8, 8, {}}};
  auto map = remap_output_ids(config, {linear("old", "Strip", 30)}, {matrix});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"old", "new"}}));
}

TEST(RemapOutputIds, LaterStagesAndMatrixSize) {
  // Stage 2: renamed LED count, same name and type. Stage 3: same type, count and matrix size.
  OutputShape old_panel{"p1", "Panel", SegmentType::Matrix, 4, MatrixMap{2, 2, {0, 1, 2, 3}}};
  OutputShape new_panel{"p2", "Panel v2", SegmentType::Matrix, 4, MatrixMap{2, 2, {3, 2, 1, 0}}};
  auto config = config_for({"s1", "p1", "gone"});
  auto map = remap_output_ids(config, {linear("s1", "Strip", 30), old_panel, linear("gone", "Gone", 1)},
                              {linear("s2", "Strip", 45), new_panel, linear("x", "X", 2), linear("y", "Y", 3)});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"p1", "p2"}, {"s1", "s2"}}));
  // No counterpart for "gone": its entries keep the old id.
  EXPECT_EQ(config.device.layout.count("gone"), 1u);
}

}  // namespace
}  // namespace manager::device
