#include "plugin/core/enabled.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace plugin::core {
namespace {

TEST(PluginEnabledMap, OnlyAnExplicitFalseDisables) {
  PluginEnabledMap map;
  EXPECT_TRUE(map.snapshot().empty());
  EXPECT_TRUE(map.is_enabled("anything"));
  map.replace({{"off", false}, {"on", true}});
  EXPECT_FALSE(map.is_enabled("off"));
  EXPECT_TRUE(map.is_enabled("on"));
  EXPECT_TRUE(map.is_enabled("unlisted"));
  EXPECT_TRUE(map.is_enabled("OFF")) << "ids compare byte for byte";
}

TEST(PluginEnabledMap, SetTouchesOnlyTheListedIds) {
  PluginEnabledMap map;
  map.replace({{"a", true}, {"b", false}});
  map.set({"a", "c", "c"}, false);
  EXPECT_EQ(map.snapshot(), (api::dto::EnabledMap{{"a", false}, {"b", false}, {"c", false}}));
  // Switching back on keeps the id in the map.
  map.set({"a"}, true);
  EXPECT_EQ(map.snapshot(), (api::dto::EnabledMap{{"a", true}, {"b", false}, {"c", false}}));
  map.replace({{"z", false}});
  EXPECT_EQ(map.snapshot(), (api::dto::EnabledMap{{"z", false}}));
}

TEST(PluginEnabledMap, LockedUpdateLosesNoConcurrentChange) {
  // Each writer switches its own plugin off and keeps the snapshot it would save. With a separate
  // snapshot, edit and replace, a writer could save (and restore) a map without another's change.
  PluginEnabledMap map;
  constexpr int kWriters = 8;
  std::vector<api::dto::EnabledMap> saved(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] { saved[i] = map.set_and_snapshot({"p" + std::to_string(i)}, false); });
  }
  for (auto& t : threads) t.join();
  auto final_map = map.snapshot();
  EXPECT_EQ(final_map.size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_FALSE(map.is_enabled("p" + std::to_string(i)));
    EXPECT_EQ(saved[i].at("p" + std::to_string(i)), false);
  }
  // The snapshots are the map's states in some order: the largest is the final map.
  size_t largest = 0;
  for (const auto& s : saved) largest = std::max(largest, s.size());
  EXPECT_EQ(largest, final_map.size());
}

TEST(EnabledMaps, TheThreeKindsAreIndependent) {
  enabled::replace_controller_map({});
  enabled::replace_extension_map({});
  enabled::set_effect_enabled_map({{"shared", false}});
  EXPECT_FALSE(enabled::effect_map().is_enabled("shared"));
  EXPECT_TRUE(enabled::controller_map().is_enabled("shared"));
  EXPECT_TRUE(enabled::extension_map().is_enabled("shared"));
  enabled::set_effect_enabled_map({});
}

}  // namespace
}  // namespace plugin::core
