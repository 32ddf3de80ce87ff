#include "manager/store/settings_files.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "resource/screen/capture_settings.h"
#include "shortcut/normalize.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace manager::store {
namespace {

using api::dto::CoreConfigDto;
using api::dto::EnabledMap;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const std::string kDefaultCoreJson = R"({
  "schemaVersion": 2,
  "screenCapture": {
    "maxPixels": 2304,
    "fps": 30,
    "method": "dxgi"
  },
  "linkedControl": false,
  "shortcuts": {
    "bindings": [
      {
        "action": "turn_all_lights_on"
      },
      {
        "action": "turn_all_lights_off"
      },
      {
        "action": "toggle_all_lights"
      },
      {
        "action": "increase_all_brightness"
      },
      {
        "action": "decrease_all_brightness"
      }
    ]
  }
})";

// What Core does with a loaded record and later saves: the live settings take the values
// (budget snapped, rate clamped, method lower-cased, bindings normalised) and are written back.
CoreConfigDto apply_and_assemble(const CoreConfigDto& loaded) {
  resource::screen::CaptureSettings capture;
  capture.apply(loaded.screen_capture);
  CoreConfigDto out;
  out.screen_capture = capture.to_dto();
  out.linked_control = loaded.linked_control;
  out.shortcuts.bindings = shortcut::normalize_bindings(loaded.shortcuts.bindings);
  return out;
}

TEST(CoreConfigFile, MissingFileLoadsDefaultsAndWritesNothing) {
  TempDir dir;
  auto config = load_core_config(dir / "cfg");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(*config, CoreConfigDto::defaults());
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "core.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cfg"));  // the folder is made, the file is not
}

TEST(CoreConfigFile, DefaultRecordIsWrittenByteForByte) {
  TempDir dir;
  ASSERT_TRUE(save_core_config(dir.path(), CoreConfigDto::defaults()).ok());
  EXPECT_EQ(read_file(dir / "core.json"), kDefaultCoreJson);
  EXPECT_FALSE(std::filesystem::exists(dir / "core.json.tmp"));
}

struct RoundTrip {
  std::string name;
  std::string file;
  std::string saved;  // the file after load, apply and save
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class CoreConfigRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CoreConfigRoundTrip, LoadApplySaveGivesTheCanonicalFile) {
  TempDir dir;
  write_file(dir / "core.json", GetParam().file);
  auto loaded = load_core_config(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(save_core_config(dir.path(), apply_and_assemble(*loaded)).ok());
  EXPECT_EQ(read_file(dir / "core.json"), GetParam().saved);
}

std::string replace_in(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string default_with(std::string_view from, std::string_view to) { return replace_in(kDefaultCoreJson, from, to); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreConfigRoundTrip,
    ::testing::Values(
        RoundTrip{"minimal", R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":30,"method":"dxgi"}})",
                  kDefaultCoreJson},
        RoundTrip{
            "schema7_unknown_keys_dropped",
            R"({"schemaVersion":7,"extra":{"a":[1]},"screenCapture":{"method":"dxgi","fps":30,"maxPixels":2304,"x":1}})",
            kDefaultCoreJson},
        RoundTrip{"fps_zero_becomes_one",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":0,"method":"dxgi"}})",
                  default_with("\"fps\": 30", "\"fps\": 1")},
        RoundTrip{"fps_200_becomes_60",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":200,"method":"dxgi"}})",
                  default_with("\"fps\": 30", "\"fps\": 60")},
        RoundTrip{"method_lower_cased",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":30,"method":"GDI"}})",
                  default_with("\"dxgi\"", "\"gdi\"")},
        RoundTrip{"unknown_method_stays_dxgi",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":30,"method":"vulkan"}})",
                  kDefaultCoreJson},
        RoundTrip{"budget_snapped_up",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":3000,"fps":30,"method":"dxgi"}})",
                  default_with("2304", "3600")},
        RoundTrip{"budget_zero_is_no_limit",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":0,"fps":30,"method":"dxgi"}})",
                  default_with("2304", "0")},
        RoundTrip{"budget_largest",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":4294967295,"fps":30,"method":"dxgi"}})",
                  default_with("2304", "2073600")},
        RoundTrip{"empty_shortcuts_normalised",
                  R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":30,"method":"dxgi"},"shortcuts":{}})",
                  kDefaultCoreJson},
        RoundTrip{
            "bindings_trimmed_last_wins",
            R"({"schemaVersion":2,"screenCapture":{"maxPixels":2304,"fps":30,"method":"dxgi"},"linkedControl":true,
                      "shortcuts":{"bindings":[{"action":"toggle_all_lights","accelerator":"A"},
                                               {"action":"toggle_all_lights","accelerator":" Ctrl+B "},
                                               {"action":"turn_all_lights_on","accelerator":"   "}]}})",
            replace_in(default_with("\"linkedControl\": false", "\"linkedControl\": true"),
                       "\"action\": \"toggle_all_lights\"\n",
                       "\"action\": \"toggle_all_lights\",\n        \"accelerator\": \"Ctrl+B\"\n")}),
    [](const auto& info) { return info.param.name; });

struct Refused {
  std::string name;
  std::string file;
  std::string reason;  // the reader's text after "Failed to parse core config '<path>': "
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class CoreConfigRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(CoreConfigRefused, FileIsRejectedWholeAndLeftUnchanged) {
  TempDir dir;
  write_file(dir / "core.json", GetParam().file);
  auto loaded = load_core_config(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Failed to parse core config '" + (dir / "core.json").string() + "': " + GetParam().reason);
  EXPECT_EQ(read_file(dir / "core.json"), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreConfigRefused,
    ::testing::Values(
        Refused{"empty_object", "{}", "missing field `schemaVersion` at line 1 column 2"},
        Refused{"no_screen_capture", R"({"schemaVersion":2})", "missing field `screenCapture` at line 1 column 19"},
        Refused{"no_method", R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":1}})",
                "missing field `method` at line 1 column 58"},
        Refused{"repeated_key",
                R"({"schemaVersion":2,"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":1,"method":"gdi"}})",
                "duplicate field `schemaVersion` at line 1 column 34"},
        Refused{"fps_300", R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":300,"method":"gdi"}})",
                "invalid value: integer `300`, expected u8 at line 1 column 59"},
        Refused{"fps_string", R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":"30","method":"gdi"}})",
                "invalid type: string \"30\", expected u8 at line 1 column 60"},
        Refused{"negative_budget", R"({"schemaVersion":2,"screenCapture":{"maxPixels":-1,"fps":1,"method":"gdi"}})",
                "invalid value: integer `-1`, expected u32 at line 1 column 50"},
        Refused{"linked_null",
                R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":1,"method":"gdi"},"linkedControl":null})",
                "invalid type: null, expected a boolean at line 1 column 94"},
        Refused{
            "action_case",
            R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":1,"method":"gdi"},"shortcuts":{"bindings":[{"action":"Toggle_all_lights"}]}})",
            "unknown variant `Toggle_all_lights`, expected one of `turn_all_lights_on`, `turn_all_lights_off`, "
            "`toggle_all_lights`, `increase_all_brightness`, `decrease_all_brightness` at line 1 column 128"},
        Refused{"trailing_text",
                "{\"schemaVersion\":2,\"screenCapture\":{\"maxPixels\":1,\"fps\":1,\"method\":\"gdi\"}} x",
                "trailing characters at line 1 column 76"},
        Refused{"short_array", R"([2])",
                "invalid length 1, expected struct CoreConfigDto with 4 elements at line 1 column 3"}),
    [](const auto& info) { return info.param.name; });

TEST(CoreConfigFile, ArrayFormIsAccepted) {
  TempDir dir;
  write_file(dir / "core.json", R"([2, [576, 10, "gdi"], true])");
  auto loaded = load_core_config(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->screen_capture.max_pixels, 576u);
  EXPECT_TRUE(loaded->linked_control);
  EXPECT_EQ(loaded->shortcuts.bindings.size(), 5u);
}

TEST(CoreConfigFile, NotUtf8IsAReadError) {
  TempDir dir;
  write_file(dir / "core.json", "{\"a\":\"\xff\"}");
  auto loaded = load_core_config(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(),
            "Failed to read core config '" + (dir / "core.json").string() + "': stream did not contain valid UTF-8");
}

TEST(CoreConfigFile, ConfigFolderThatIsAFileFailsEveryOperation) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto loaded = load_core_config(dir / "file");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(),
            "Failed to create config dir '" + (dir / "file").string() + "': Not a directory (os error 20)");
  EXPECT_FALSE(save_core_config(dir / "file", CoreConfigDto::defaults()).ok());
}

TEST(CoreConfigFile, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(save_core_config(dir.path(), CoreConfigDto::defaults()).ok());
  // A folder where the temporary file should go makes its creation fail, even for root.
  std::filesystem::create_directory(dir / "core.json.tmp");
  auto changed = CoreConfigDto::defaults();
  changed.linked_control = true;
  auto saved = save_core_config(dir.path(), changed);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "Failed to create core config '" + (dir / "core.json.tmp").string() + "': Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "core.json"), kDefaultCoreJson);
}

TEST(CoreConfigFile, ConcurrentSavesAlwaysLeaveAWholeFile) {
  TempDir dir;
  auto a = CoreConfigDto::defaults();
  auto b = CoreConfigDto::defaults();
  b.linked_control = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(save_core_config(dir.path(), t % 2 ? a : b).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = load_core_config(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
}

// plugins.json -------------------------------------------------------------------------------

TEST(PluginsStateFile, MissingFileGivesEmptyMapsAndFirstSaveWritesAllThree) {
  TempDir dir;
  for (auto kind : {PluginKind::Controller, PluginKind::Extension, PluginKind::Effect}) {
    auto map = load_plugins_state(dir.path(), kind);
    ASSERT_TRUE(map.ok());
    EXPECT_TRUE(map->empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins.json"));
  ASSERT_TRUE(save_effect_enabled_ids(dir.path(), {{"wave", true}}).ok());
  EXPECT_EQ(read_file(dir / "plugins.json"),
            "{\n  \"controllerPlugins\": {},\n  \"extensionPlugins\": {},\n  \"effectPlugins\": {\n    \"wave\": "
            "true\n  }\n}");
}

TEST(PluginsStateFile, SaveKeepsOtherKindsDropsUnknownMembersAndSortsIds) {
  TempDir dir;
  write_file(dir / "plugins.json", R"({"version":3,"effectPlugins":{"b":false,"a":true}})");
  ASSERT_TRUE(save_controller_enabled_ids(dir.path(), {{"zeta", true}, {"Alpha", false}}).ok());
  const std::string expected =
      "{\n  \"controllerPlugins\": {\n    \"Alpha\": false,\n    \"zeta\": true\n  },\n  \"extensionPlugins\": {},\n"
      "  \"effectPlugins\": {\n    \"a\": true,\n    \"b\": false\n  }\n}";
  EXPECT_EQ(read_file(dir / "plugins.json"), expected);
  // Saving the same map again gives the same bytes.
  ASSERT_TRUE(save_controller_enabled_ids(dir.path(), {{"zeta", true}, {"Alpha", false}}).ok());
  EXPECT_EQ(read_file(dir / "plugins.json"), expected);
}

TEST(PluginsStateFile, RepeatedIdKeepsLastValueButRepeatedMemberIsRefused) {
  TempDir dir;
  write_file(dir / "plugins.json", R"({"controllerPlugins":{"a":true,"a":false}})");
  auto map = load_controller_enabled_ids(dir.path());
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(*map, (EnabledMap{{"a", false}}));

  write_file(dir / "plugins.json", R"({"controllerPlugins":{},"controllerPlugins":{}})");
  auto refused = load_controller_enabled_ids(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to parse plugins state '" + (dir / "plugins.json").string() +
                                 "': duplicate field `controllerPlugins` at line 1 column 43");
}

TEST(PluginsStateFile, UnparsableFileFailsLoadsButASaveReplacesIt) {
  for (std::string bad : {"", "null", "5"}) {
    TempDir dir;
    write_file(dir / "plugins.json", bad);
    auto map = load_effect_enabled_ids(dir.path());
    ASSERT_FALSE(map.ok()) << bad;
    EXPECT_TRUE(map.error().starts_with("Failed to parse plugins state '")) << map.error();
    ASSERT_TRUE(save_extension_enabled_ids(dir.path(), {}).ok());
    EXPECT_EQ(read_file(dir / "plugins.json"),
              "{\n  \"controllerPlugins\": {},\n  \"extensionPlugins\": {},\n  \"effectPlugins\": {}\n}");
  }
}

// A value that is not a boolean costs only itself (with a warning): every other choice of the
// three maps loads, and the next save of any kind keeps them.
TEST(PluginsStateFile, ABadValueIsSkippedAndTheOtherChoicesStay) {
  auto& log = test_support::capture_log();
  TempDir dir;
  write_file(dir / "plugins.json", R"({"controllerPlugins":{"c":false,"n":null},
    "extensionPlugins":7,
    "effectPlugins":{"e":false,"bad":"no","f":true}})");
  log.take();
  EXPECT_EQ(*load_controller_enabled_ids(dir.path()), (EnabledMap{{"c", false}}));
  std::vector<std::string> skipped;
  for (auto& entry : log.take_entries()) {
    if (entry.level != logger::Level::Warn) continue;
    skipped.push_back(entry.fields["key"] + "/" + entry.fields["id"] + ": " + entry.fields["err"]);
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "controllerPlugins/n: invalid type: null, expected a boolean at line 1 column 40",
                         "extensionPlugins/: invalid type: integer `7`, expected a map at line 2 column 24",
                         "effectPlugins/bad: invalid type: string \"no\", expected a boolean at line 3 column 41",
                     }));
  EXPECT_EQ(*load_extension_enabled_ids(dir.path()), EnabledMap{});
  EXPECT_EQ(*load_effect_enabled_ids(dir.path()), (EnabledMap{{"e", false}, {"f", true}}));

  ASSERT_TRUE(save_extension_enabled_ids(dir.path(), {{"x", true}}).ok());
  EXPECT_EQ(*load_controller_enabled_ids(dir.path()), (EnabledMap{{"c", false}}));
  EXPECT_EQ(*load_effect_enabled_ids(dir.path()), (EnabledMap{{"e", false}, {"f", true}}));
  EXPECT_EQ(*load_extension_enabled_ids(dir.path()), (EnabledMap{{"x", true}}));
}

TEST(PluginsStateFile, LeftoverTemporaryFileIsOverwritten) {
  TempDir dir;
  write_file(dir / "plugins.json.tmp", "garbage");
  ASSERT_TRUE(save_effect_enabled_ids(dir.path(), {{"x", true}}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins.json.tmp"));
  EXPECT_TRUE(load_effect_enabled_ids(dir.path())->contains("x"));
}

TEST(PluginsStateFile, ConfigFolderThatIsAFile) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto map = load_controller_enabled_ids(dir / "file");
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error(),
            "Failed to create app config dir '" + (dir / "file").string() + "': Not a directory (os error 20)");
  EXPECT_FALSE(save_controller_enabled_ids(dir / "file", {}).ok());
}

TEST(PluginsStateFile, ConcurrentSavesOfDifferentKindsKeepEveryMap) {
  TempDir dir;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(save_controller_enabled_ids(dir.path(), {{"c", true}}).ok());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(save_extension_enabled_ids(dir.path(), {{"x", true}}).ok());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(save_effect_enabled_ids(dir.path(), {{"e", true}}).ok());
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*load_controller_enabled_ids(dir.path()), (EnabledMap{{"c", true}}));
  EXPECT_EQ(*load_extension_enabled_ids(dir.path()), (EnabledMap{{"x", true}}));
  EXPECT_EQ(*load_effect_enabled_ids(dir.path()), (EnabledMap{{"e", true}}));
}

}  // namespace
}  // namespace manager::store
