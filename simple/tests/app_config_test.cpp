#include "api/commands/app_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blackbox/small_disk.h"
#include "lib/autostart.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tevra::commands {
namespace {

using test_support::TempDir;

// An autostart entry in memory, with a switch to refuse changes.
class FakeAutostart : public Autostart {
 public:
  common::Result<bool> is_enabled() override { return on; }
  common::Status enable() override {
    if (refuse) return common::fail("Permission denied (os error 13)");
    on = true;
    return {};
  }
  common::Status disable() override {
    on = false;
    return {};
  }
  bool on = false;
  bool refuse = false;
};

class AppConfigFile : public ::testing::Test {
 protected:
  AppConfigContext ctx() { return AppConfigContext{dir_.path(), settings_, autostart_, saves_}; }
  std::string file() { return test_support::read_file(dir_ / "app.json"); }
  void write(std::string_view text) { test_support::write_file(dir_ / "app.json", text); }

  TempDir dir_;
  ShellSettings settings_;
  FakeAutostart autostart_;
  platform::PendingSaves saves_{"test::app_config"};
};

TEST_F(AppConfigFile, FirstStartWritesTheDefaults) {
  auto c = ctx();
  load_at_startup(c, std::string("/opt/tevra/tevra"));
  EXPECT_EQ(file(),
            "{\n"
            "  \"windowCloseBehavior\": \"ask\",\n"
            "  \"minimizeToTray\": null,\n"
            "  \"launchOnStartup\": false,\n"
            "  \"frontendPath\": \"/opt/tevra/tevra\",\n"
            "  \"unpinnedExtensionPageIds\": [],\n"
            "  \"localePreference\": \"\",\n"
            "  \"favoriteEffectIds\": []\n"
            "}");
  EXPECT_EQ(get_app_config(c).window_close_behavior, WindowCloseBehavior::Ask);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app.json.tmp"));
}

TEST_F(AppConfigFile, OlderMinimizeToTrayBecomesTheBehaviour) {
  struct Case {
    std::string text;
    WindowCloseBehavior expected;
  };
  for (const auto& c :
       std::vector<Case>{{R"({"minimizeToTray":true})", WindowCloseBehavior::CloseToTray},
                         {R"({"minimizeToTray":false})", WindowCloseBehavior::ExitApp},
                         {R"({"minimizeToTray":null})", WindowCloseBehavior::Ask},
                         {R"({"minimizeToTray":true,"windowCloseBehavior":"ask"})", WindowCloseBehavior::Ask}}) {
    write(c.text);
    ShellSettings settings;
    AppConfigContext context{dir_.path(), settings, autostart_, saves_};
    load_at_startup(context, std::string("/opt/tevra/tevra"));
    EXPECT_EQ(settings.close_behavior(), c.expected) << c.text;
  }
  write(R"({"minimizeToTray":true})");
  auto c = ctx();
  load_at_startup(c, std::string("/opt/tevra/tevra"));
  auto written = nlohmann::json::parse(file());
  EXPECT_EQ(written["windowCloseBehavior"], "close_to_tray");
  EXPECT_TRUE(written["minimizeToTray"].is_null());
}

TEST_F(AppConfigFile, AnUnchangedPathLeavesTheFileUntouched) {
  const std::string text = R"({"frontendPath":"  /opt/tevra/tevra ","windowCloseBehavior":"exit_app"})";
  write(text);
  auto c = ctx();
  load_at_startup(c, std::string("/opt/tevra/tevra"));
  EXPECT_EQ(file(), text);
  EXPECT_EQ(settings_.close_behavior(), WindowCloseBehavior::ExitApp);
}

TEST(AppConfigParse, EachKeyIsReadAlone) {
  // One bad value costs only its own key; the other keys are still read.
  struct Case {
    std::string text;
    std::optional<WindowCloseBehavior> behavior;
    std::optional<std::string> frontend_path;
    bool launch;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"windowCloseBehavior":"sometimes","frontendPath":"/x","launchOnStartup":true})", std::nullopt, "/x",
            true},
           {R"({"windowCloseBehavior":3,"frontendPath":"/x"})", std::nullopt, "/x", false},
           {R"({"windowCloseBehavior":"exit_app","windowCloseBehavior":"ask","frontendPath":"/x"})", std::nullopt, "/x",
            false},
           {R"({"frontendPath":7,"windowCloseBehavior":"exit_app","launchOnStartup":true})",
            WindowCloseBehavior::ExitApp, std::nullopt, true},
           {R"({"frontendPath":"/a","frontendPath":"/b","windowCloseBehavior":"exit_app"})",
            WindowCloseBehavior::ExitApp, std::nullopt, false},
           {R"({"launchOnStartup":null,"windowCloseBehavior":"close_to_tray","frontendPath":"/x"})",
            WindowCloseBehavior::CloseToTray, "/x", false},
           {R"({"minimizeToTray":"yes","launchOnStartup":true,"frontendPath":null})", std::nullopt, std::nullopt, true},
           {R"({"localePreference":null,"favoriteEffectIds":{},"windowCloseBehavior":"ask"})", WindowCloseBehavior::Ask,
            std::nullopt, false},
       }) {
    auto parsed = parse_app_config(c.text);
    EXPECT_EQ(parsed.window_close_behavior, c.behavior) << c.text;
    EXPECT_EQ(parsed.frontend_path, c.frontend_path) << c.text;
    EXPECT_EQ(parsed.launch_on_startup, c.launch) << c.text;
  }
  auto kept = parse_app_config(R"({"favoriteEffectIds":["a"],"windowCloseBehavior":"nope"})");
  EXPECT_EQ(kept.favorite_effect_ids, nlohmann::ordered_json::array({"a"}));
}

TEST_F(AppConfigFile, KeptAndUnknownKeysAreWrittenBackAsRead) {
  write(R"({"zeta":{"b":[1,2]},"localePreference":null,"windowCloseBehavior":"bogus",)"
        R"("unpinnedExtensionPageIds":["p1"],"alpha":"first","favoriteEffectIds":7})");
  settings_.set_close_behavior(WindowCloseBehavior::CloseToTray);
  auto c = ctx();
  ASSERT_TRUE(sync_frontend_path(c, "/opt/tevra/tevra").ok());
  EXPECT_EQ(file(),
            "{\n"
            "  \"windowCloseBehavior\": \"close_to_tray\",\n"
            "  \"minimizeToTray\": null,\n"
            "  \"launchOnStartup\": false,\n"
            "  \"frontendPath\": \"/opt/tevra/tevra\",\n"
            "  \"unpinnedExtensionPageIds\": [\n    \"p1\"\n  ],\n"
            "  \"localePreference\": null,\n"
            "  \"favoriteEffectIds\": 7,\n"
            "  \"zeta\": {\n    \"b\": [\n      1,\n      2\n    ]\n  },\n"
            "  \"alpha\": \"first\"\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app.json.unreadable"));
}

TEST_F(AppConfigFile, NoJsonObjectIsKeptAsUnreadable) {
  for (const std::string text : {"{not json", "[1,2]", "\"text\""}) {
    std::filesystem::remove(dir_ / "app.json.unreadable");
    write(text);
    ShellSettings settings;
    AppConfigContext c{dir_.path(), settings, autostart_, saves_};
    load_at_startup(c, std::string("/opt/tevra/tevra"));
    EXPECT_EQ(test_support::read_file(dir_ / "app.json.unreadable"), text);
    EXPECT_EQ(nlohmann::json::parse(file())["frontendPath"], "/opt/tevra/tevra");
  }
}

TEST_F(AppConfigFile, SetAppConfigTurnsAutostartOnAndOff) {
  auto c = ctx();
  auto on = set_app_config(c, AppConfig{WindowCloseBehavior::ExitApp, true});
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on->launch_on_startup);
  EXPECT_TRUE(autostart_.on);
  EXPECT_EQ(nlohmann::json::parse(file())["launchOnStartup"], true);
  EXPECT_EQ(settings_.close_behavior(), WindowCloseBehavior::ExitApp);
  auto off = set_app_config(c, AppConfig{WindowCloseBehavior::Ask, false});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(autostart_.on);
  EXPECT_EQ(to_json(*off).dump(), R"({"windowCloseBehavior":"ask","launchOnStartup":false})");
}

TEST_F(AppConfigFile, ARefusedEnableFailsAndWritesNothing) {
  autostart_.refuse = true;
  auto c = ctx();
  auto r = set_app_config(c, AppConfig{WindowCloseBehavior::CloseToTray, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to enable autostart: Permission denied (os error 13)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app.json"));
  EXPECT_EQ(settings_.close_behavior(), WindowCloseBehavior::CloseToTray);
}

TEST_F(AppConfigFile, AnUnwritableFolderOnlyWarns) {
  // A folder that cannot hold files (its parent is a file): the write fails for any user.
  test_support::write_file(dir_ / "blocker", "");
  ShellSettings settings;
  AppConfigContext c{dir_ / "blocker" / "config", settings, autostart_, saves_};
  test_support::capture_log().take_entries();
  auto r = set_app_config(c, AppConfig{WindowCloseBehavior::ExitApp, false});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->window_close_behavior, WindowCloseBehavior::ExitApp);
  // The save is kept to be written again, and the warning names the failure.
  auto entries = test_support::capture_log().take_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "[config] Save failed; it is written again until it succeeds");
  EXPECT_EQ(entries[1].message, "[app_config] Failed to persist app config");
  EXPECT_TRUE(entries[1].fields["err"].starts_with("Failed to write app config '")) << entries[1].fields["err"];
  // A failed sync keeps the old in-memory path.
  settings.set_frontend_path("/old");
  EXPECT_FALSE(sync_frontend_path(c, "/new").ok());
  EXPECT_EQ(settings.frontend_path(), "/old");
  EXPECT_EQ(sync_frontend_path(c, "  ").error(), "frontendPath is empty");
}

TEST(AppConfigArgument, ReadsTheFrontEndRecord) {
  auto r = app_config_from_json(nlohmann::json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->window_close_behavior, WindowCloseBehavior::Ask);
  EXPECT_FALSE(r->launch_on_startup);
  EXPECT_FALSE(app_config_from_json({{"launchOnStartup", "yes"}}).ok());
  auto unknown = app_config_from_json({{"windowCloseBehavior", "later"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("unknown variant `later`, expected one of `ask`, `close_to_tray`, `exit_app`"),
            std::string::npos)
      << unknown.error();
}

// ---- a full disk -------------------------------------------------------------------------------

constexpr auto kNoRetry = std::chrono::hours(1);

// app.json on a disk of its own (a small tmpfs in this thread's private mount namespace), written
// as at a first start; then the disk is filled and "close to tray" chosen.
class AppConfigOnAFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = disk_.mount(dir_.path(), 64 * 1024); !why.empty()) GTEST_SKIP() << "no small disk: " << why;
    test_support::capture_log().take_entries();
  }

  // Saves that fail are written again every `retry`.
  common::Result<AppConfig> change_on_a_full_disk(std::chrono::milliseconds retry) {
    saves_ = std::make_unique<platform::PendingSaves>("test::app_config", retry);
    AppConfigContext c{dir_.path(), settings_, autostart_, *saves_};
    load_at_startup(c, std::string("/opt/tevra/tevra"));
    disk_.fill();
    return set_app_config(c, AppConfig{WindowCloseBehavior::CloseToTray, false});
  }
  std::string behavior_on_disk() {
    return nlohmann::json::parse(test_support::read_file(dir_ / "app.json")).value("windowCloseBehavior", "");
  }
  // The warnings logged since the last call, each as its message and fields.
  std::vector<test_support::CaptureLog::Entry> warnings() {
    std::vector<test_support::CaptureLog::Entry> out;
    for (auto& e : test_support::capture_log().take_entries())
      if (e.level == logger::Level::Warn) out.push_back(std::move(e));
    return out;
  }

  TempDir dir_;
  blackbox::SmallDisk disk_;
  ShellSettings settings_;
  FakeAutostart autostart_;
  std::unique_ptr<platform::PendingSaves> saves_;
};

constexpr std::string_view kDroppedAtExit = "[config] Unsaved change dropped at shutdown: its save kept failing";

TEST_F(AppConfigOnAFullDisk, AChangeIsInForceAtOnceAndWrittenOnceThereIsRoom) {
  auto r = change_on_a_full_disk(std::chrono::milliseconds(10));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->window_close_behavior, WindowCloseBehavior::CloseToTray);
  EXPECT_EQ(settings_.close_behavior(), WindowCloseBehavior::CloseToTray);
  auto warned = warnings();
  auto persist = std::find_if(warned.begin(), warned.end(),
                              [](const auto& e) { return e.message == "[app_config] Failed to persist app config"; });
  ASSERT_NE(persist, warned.end());
  EXPECT_NE(persist->fields["err"].find("No space left on device"), std::string::npos) << persist->fields["err"];
  EXPECT_EQ(behavior_on_disk(), "ask");

  disk_.make_room();
  EXPECT_TRUE(test_support::eventually([&] { return behavior_on_disk() == "close_to_tray"; }))
      << "the change is written again once there is room";
  EXPECT_EQ(settings_.close_behavior(), WindowCloseBehavior::CloseToTray);
}

// A path recorded in app.json is taken back when its write fails (a front-end switch then fails):
// nothing of it is kept to be written later.
TEST_F(AppConfigOnAFullDisk, AFailedPathSyncIsTakenBackAndNotKept) {
  saves_ = std::make_unique<platform::PendingSaves>("test::app_config", kNoRetry);
  AppConfigContext c{dir_.path(), settings_, autostart_, *saves_};
  load_at_startup(c, std::string("/opt/tevra/tevra"));
  disk_.fill();
  EXPECT_FALSE(sync_frontend_path(c, "/opt/tevra/corvalt").ok());
  EXPECT_EQ(settings_.frontend_path(), "/opt/tevra/tevra");
  EXPECT_TRUE(saves_->pending().empty());
}

// At exit the change is tried once more; one that still cannot be written is named in the log.
class AppConfigAtExit : public AppConfigOnAFullDisk, public ::testing::WithParamInterface<bool> {};

TEST_P(AppConfigAtExit, WhatIsLeftIsTriedOnceMoreAndNamedWhenItFails) {
  const bool room = GetParam();
  ASSERT_TRUE(change_on_a_full_disk(kNoRetry).ok());
  if (room) disk_.make_room();
  warnings();
  saves_->finish();
  EXPECT_EQ(behavior_on_disk(), std::string(room ? "close_to_tray" : "ask"));
  auto warned = warnings();
  if (room) {
    EXPECT_TRUE(warned.empty()) << warned[0].message;
    return;
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, kDroppedAtExit);
  EXPECT_EQ(warned[0].fields["save"], "app.json");
  EXPECT_EQ(
      warned[0].fields["err"].rfind(
          fmt::format("Failed to write app config '{}': No space left on device", (dir_ / "app.json.tmp").string()), 0),
      0u)
      << warned[0].fields["err"];
}

INSTANTIATE_TEST_SUITE_P(Room, AppConfigAtExit, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BackBeforeExit" : "NeverBack"; });

// ---- the XDG autostart entry ------------------------------------------------------------------

TEST(XdgAutostartEntry, QuotesThePathAndTogglesTheFile) {
  TempDir dir;
  auto entry = dir / "autostart" / "com.tevra.desktop.desktop";
  XdgAutostart autostart(entry, "/opt/my apps/te\"vra$1\\x%", {"--autostart-silent"}, "TEVRA");
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());
  auto text = test_support::read_file(entry);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/te\\\\\"vra\\\\$1\\\\\\\\x%%\" --autostart-silent\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(autostart.disable().ok());
}

TEST(XdgAutostartEntry, HiddenOrDisabledEntriesAreOff) {
  TempDir dir;
  auto entry = dir / "e.desktop";
  XdgAutostart autostart(entry, "/t", {}, "T");
  struct Case {
    std::string text;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{"[Desktop Entry]\nExec=/t\n", true},
                                         {"[Desktop Entry]\nHidden=true\n", false},
                                         {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
                                         {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
                                         {"[Other]\nHidden=true\n[Desktop Entry]\nExec=/t\n", true}}) {
    test_support::write_file(entry, c.text);
    EXPECT_EQ(*autostart.is_enabled(), c.on) << c.text;
  }
}

TEST(XdgAutostartEntry, ARefusedEnableIsAnError) {
  TempDir dir;
  test_support::write_file(dir / "autostart", "a file where the folder should be");
  XdgAutostart autostart(dir / "autostart" / "e.desktop", "/t", {}, "T");
  EXPECT_FALSE(autostart.enable().ok());
}

}  // namespace
}  // namespace tevra::commands
