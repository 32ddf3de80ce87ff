// The effect catalog's per-frame questions: an effect's default parameters and whether the catalog
// knows it, over a registry of 100 effects with 12 parameters each. The runners ask both per scope
// level on every frame.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin/core/enabled.h"
#include "plugin/effect/catalog.h"
#include "plugin/effect/registry.h"

namespace {

using namespace plugin::effect;

constexpr int kEffects = 100;

std::vector<EffectParam> twelve_params() {
  std::vector<EffectParam> params;
  for (int i = 0; i < 6; ++i) {
    params.push_back(
        {fmt::format("slider{}", i), "label.slider", "group.motion", false, SliderParam{0, 100, 1, 50}, {}});
  }
  params.push_back({"band", "label.band", {}, false, RangeSliderParam{0, 100, 1, 20, 80}, {}});
  params.push_back({"mode", "label.mode", {}, false, SelectParam{{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, 2}, {}});
  params.push_back({"mirror", "label.mirror", {}, false, ToggleParam{true}, {}});
  params.push_back({"tint", "label.tint", {}, false, ColorParam{"#FF8800"}, {}});
  params.push_back({"palette",
                    "label.palette",
                    {},
                    false,
                    MultiColorParam{{"#FF0000", "#00FF00", "#0000FF"}, {}, 1, 8},
                    EffectParamDependency{"mirror", 1, {}, DependencyBehavior::Hide}});
  params.push_back({"speed", "label.speed", {}, false, SliderParam{1, 10, 0.5, 3}, {}});
  return params;
}

std::string effect_id(int i) { return fmt::format("vendor.effect.{:03}", i); }

void fill_registry() {
  std::vector<registry::EffectPluginEntry> entries;
  auto locales = std::make_shared<const std::vector<plugin::core::locales::PluginLocale>>();
  for (int i = 0; i < kEffects; ++i) {
    registry::EffectPluginEntry entry;
    entry.info.id = effect_id(i);
    entry.info.name = fmt::format("effect.{}.name", i);
    entry.info.version = "1.2.3";
    entry.info.publisher = "Some Publisher";
    entry.info.permissions = {"screen:capture", "audio:capture"};
    entry.info.description = "A description of some length that is copied with every entry copy.";
    entry.info.dir = fmt::format("/home/user/.config/core/plugins/{:064}", i);
    entry.info.entry_path = entry.info.dir / "init.lua";
    entry.info.locales = locales;
    entry.category = "Ambient";
    entry.icon = "icon.svg";
    entry.params = std::make_shared<const std::vector<EffectParam>>(twelve_params());
    entries.push_back(std::move(entry));
  }
  registry::slot().store(std::move(entries));
  plugin::core::enabled::set_effect_enabled_map({{effect_id(3), false}});
}

// range(0): the position of the asked effect in the registry (the walk is linear).
void BM_CatalogDefaultParams(benchmark::State& state) {
  fill_registry();
  const catalog::RegistryCatalog catalog;
  const std::string id = effect_id(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(catalog.default_params(id));
}
BENCHMARK(BM_CatalogDefaultParams)->Arg(0)->Arg(50)->Arg(kEffects - 1);

void BM_CatalogKnows(benchmark::State& state) {
  fill_registry();
  const catalog::RegistryCatalog catalog;
  const std::string id = effect_id(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(catalog.knows(id));
}
BENCHMARK(BM_CatalogKnows)->Arg(0)->Arg(50)->Arg(kEffects - 1);

void BM_CatalogKnowsUnknown(benchmark::State& state) {
  fill_registry();
  const catalog::RegistryCatalog catalog;
  for (auto _ : state) benchmark::DoNotOptimize(catalog.knows("vendor.effect.missing"));
}
BENCHMARK(BM_CatalogKnowsUnknown);

// The copying lookup the request paths use (descriptors, telemetry), for comparison.
void BM_CatalogEffectParams(benchmark::State& state) {
  fill_registry();
  const std::string id = effect_id(kEffects - 1);
  for (auto _ : state) benchmark::DoNotOptimize(catalog::effect_params(id));
}
BENCHMARK(BM_CatalogEffectParams);

}  // namespace

BENCHMARK_MAIN();
