// One scan of the plugin roots and one build of the three registries over 200 plugins, each with
// two locale files: what start-up and every plugin refresh pay.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "plugin/controller/registry.h"
#include "plugin/core/import.h"
#include "plugin/effect/registry.h"
#include "plugin/extension/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPlugins = 200;

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string effect_params() {
  return R"(,"category":"category.ambient","params":[)"
         R"({"key":"speed","label":"param.speed","kind":"slider","min":1,"max":10,"default":3},)"
         R"({"key":"mode","label":"param.mode","kind":"select","options":[{"label":"a","value":1},{"label":"b","value":2}],"default":1},)"
         R"({"key":"mirror","label":"param.mirror","kind":"toggle","default":true},)"
         R"({"key":"tint","label":"param.tint","kind":"color","default":"#FF8800"}])";
}

// Half effects, a quarter each controllers and extensions, spread over the store and the
// built-in folder.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "plugin-scan-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (int i = 0; i < kPlugins; ++i) {
      const char* type = i % 4 < 2 ? "effect" : (i % 4 == 2 ? "controller" : "extension");
      std::string extra;
      if (i % 4 < 2) extra = effect_params();
      if (i % 4 == 2) extra = R"(,"match":{"protocol":"hid","rules":[{"vid":"1a86","pid":"0xfe07","interface":0}]})";
      auto dir = root_ / (i % 2 == 0 ? "store" : "builtin") / fmt::format("plugin-{:03}", i);
      fs::create_directories(dir / "locales");
      write(dir / "init.lua", "return {}\n");
      write(dir / "manifest.json",
            fmt::format(R"({{"id":"bench.plugin.{}","version":"1.0.{}","name":"plugin.name","publisher":"Bench",)"
                        R"("description":"plugin.description","type":"{}","language":"lua","entry":"init.lua",)"
                        R"("permissions":["network:http"]{}}})",
                        i, i, type, extra));
      for (const char* code : {"en", "de"}) {
        write(dir / "locales" / fmt::format("{}.json", code),
              fmt::format(R"x({{"plugin":{{"name":"Plugin {} ({})","description":"Plugin number {}"}},)x"
                          R"x("param":{{"speed":"Speed","mode":"Mode","mirror":"Mirror","tint":"Tint"}},)x"
                          R"x("category.ambient":"Ambient"}})x",
                          i, code, i));
      }
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<plugin::core::PluginRoot> roots() const {
    return {{root_ / "store", 1, false}, {root_ / "builtin", 1, true}};
  }

 private:
  fs::path root_;
};

void BM_ScanAndBuild200Plugins(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    plugin::core::import::reload_plugin_registries(fixture.roots());
  }
  auto loaded = plugin::effect::registry::snapshot().size() + plugin::controller::registry::snapshot().size() +
                plugin::extension::registry::get_extension().size();
  if (loaded != kPlugins) state.SkipWithError(fmt::format("{} plugins loaded, not {}", loaded, kPlugins).c_str());
}
BENCHMARK(BM_ScanAndBuild200Plugins)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
