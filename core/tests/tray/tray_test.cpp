#include "tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/capture_log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tray {
namespace {

namespace fs = std::filesystem;
using api::dto::ShortcutAction;
using runtime::RuntimeCommand;

TEST(TrayMenuTest, LabelsFollowTheFirstPreferredLanguage) {
  const std::vector<std::string> english = {"Open UI", "Turn On All Lights", "Turn Off All Lights", "Quit"};
  const std::vector<std::string> chinese = {"打开界面", "开启所有灯光", "关闭所有灯光", "退出"};
  const std::vector<std::pair<std::string, bool>> languages = {
      {"zh_CN.UTF-8", true}, {"zh_TW", true},  {"zh", true}, {"zh-CN", true}, {"en_US.UTF-8", false},
      {"C", false},          {"ZH_CN", false}, {"z", false}, {"", false}};
  for (const auto& [language, is_chinese] : languages) {
    std::vector<std::string> labels;
    std::vector<std::string> ids;
    for (const auto& item : menu_items(language)) {
      labels.emplace_back(item.label);
      ids.emplace_back(item.id);
    }
    EXPECT_EQ(labels, is_chinese ? chinese : english) << language;
    EXPECT_EQ(ids, (std::vector<std::string>{"open-ui", "all-lights-on", "all-lights-off", "quit"})) << language;
  }
}

std::string describe(const RuntimeCommand& command) {
  if (std::holds_alternative<RuntimeCommand::OpenUi>(command.value)) return "open-ui";
  if (std::holds_alternative<RuntimeCommand::Shutdown>(command.value)) return "shutdown";
  return std::string(api::dto::to_string(std::get<RuntimeCommand::GlobalAction>(command.value).action));
}

TEST(TrayMenuTest, EachItemSendsItsCommand) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"open-ui", {"open-ui"}},
      {"all-lights-on", {"turn_all_lights_on"}},
      {"all-lights-off", {"turn_all_lights_off"}},
      {"quit", {"shutdown"}},
      {"settings", {}},
      {"", {}}};
  for (const auto& [id, expected] : cases) {
    auto [tx, rx] = common::make_channel<RuntimeCommand>();
    EXPECT_FALSE(on_menu_item(id, tx)) << id << ": the loop goes on while the runtime runs";
    tx.reset();
    std::vector<std::string> sent;
    while (auto command = rx.receive()) sent.push_back(describe(*command));
    EXPECT_EQ(sent, expected) << id;
  }
}

TEST(TrayMenuTest, QuitEndsTheLoopItselfWhenTheRuntimeIsGone) {
  auto [tx, rx] = common::make_channel<RuntimeCommand>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(on_menu_item("quit", tx));
  EXPECT_FALSE(on_menu_item("all-lights-on", tx)) << "other commands are dropped silently";
}

TEST(TrayHotkeyTest, OnlyPressesOfMappedKeysSendTheirAction) {
  shortcut::HotkeyActionMap map;
  auto hotkey = *shortcut::parse_accelerator("Ctrl+Shift+L");
  map.replace({{hotkey, ShortcutAction::ToggleAllLights}});
  auto [tx, rx] = common::make_channel<RuntimeCommand>();
  auto& log = test_support::capture_log();
  log.take_entries();
  on_hotkey_event({hotkey.id(), false}, map, tx);
  on_hotkey_event({hotkey.id() + 1, true}, map, tx);
  on_hotkey_event({hotkey.id(), true}, map, tx);
  tx.reset();
  std::vector<std::string> sent;
  while (auto command = rx.receive()) sent.push_back(describe(*command));
  EXPECT_EQ(sent, std::vector<std::string>{"toggle_all_lights"});
  auto entries = log.take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::Debug);
  EXPECT_EQ(entries[0].message, "[shortcut] hotkey pressed");
  EXPECT_EQ(entries[0].fields["action"], "toggle_all_lights");
}

// Only icon folders that a Core made and no running Core owns go; a folder of the user's whose name
// merely starts the same way stays with all it holds.
TEST(TrayIconFoldersTest, OnlyIconFoldersOfEndedRunsAreRemoved) {
  test_support::TempDir root;
  test_support::ScopedEnv tmpdir("TMPDIR", root.path().string());
  auto live = IconFolder::create();
  ASSERT_TRUE(live) << live.error();
  test_support::write_file(live->path() / "tray-icon-0.png", "png");
  const std::string dead = fmt::format("{}-1", std::numeric_limits<pid_t>::max());
  struct Case {
    std::string name;
    std::string file;  // what the folder holds
    bool removed;
  };
  const Case cases[] = {
      {"core-tray-photos", "holiday.jpg", false},
      {"core-tray-icons-backup", "tray-icon-0.png", false},
      {"core-tray-" + dead + "-backup", "notes.txt", false},
      {"core-tray-" + dead + "-Ab3dEf", "tray-icon-2.png", true},
      {"core-tray-Ab3dEf", "tray-icon-0.png", true},  // as versions that named no owner made them
  };
  for (const auto& c : cases) test_support::write_file(root / c.name / c.file, "x");
  test_support::capture_log().take_entries();

  remove_stale_icon_folders(root.path());

  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name / c.file), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(live->path() / "tray-icon-0.png")) << "a running Core's folder stays";
  // One line for all that went, none for each folder.
  std::vector<test_support::CaptureLog::Entry> said;
  for (auto& entry : test_support::capture_log().take_entries()) {
    if (entry.message.starts_with("[tray]")) said.push_back(std::move(entry));
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].message, "[tray] Removed tray folders left by earlier runs");
  EXPECT_EQ(said[0].level, logger::Level::Info);
  EXPECT_EQ(said[0].fields["count"], "2");

  remove_stale_icon_folders(root.path());
  EXPECT_EQ(test_support::capture_log().count_containing("[tray]"), 0u) << "nothing removed, nothing said";
}

// Icon sources, each with the lines it logs.
class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = IconFolder::create();
    ASSERT_TRUE(folder) << folder.error();
    icons_.emplace(std::move(*folder));
    write_png(dir_ / "icon.png", 16, 24);
    test_support::write_file(dir_ / "broken.png", "not a picture");
    test_support::capture_log().take_entries();
  }

  static void write_png(const fs::path& path, int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }

  // "level message source path err" of each line, fields absent left out.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& entry : test_support::capture_log().take_entries()) {
      std::string line = std::string(entry.level == logger::Level::Warn ? "warn " : "info ") + entry.message;
      for (const char* key : {"source", "path", "err", "brand_exe", "brand_name", "brand_id"}) {
        if (entry.fields.count(key) != 0) line += " " + std::string(key) + "=" + entry.fields[key];
      }
      EXPECT_EQ(entry.target, "core_lib::tray");
      out.push_back(line);
    }
    return out;
  }

  void TearDown() override {
    std::error_code ec;
    for (const auto& path : beside_) {
      fs::remove_all(path, ec);
      fs::remove_all(path.string() + ".png", ec);
    }
  }

  // A program of this name in the running executable's folder (Core's, for the checks), with
  // no icon yet; removed with its icon at the end.
  fs::path beside_self(const std::string& name) {
    const fs::path path = fs::canonical("/proc/self/exe").parent_path() / fmt::format("brand-{}-{}", ::getpid(), name);
    beside_.push_back(path);
    test_support::write_file(path, "x");
    return path;
  }

  test_support::TempDir dir_;
  std::optional<IconFolder> icons_;
  std::vector<fs::path> beside_;
};

TEST_F(TrayIconTest, AnImageFileBecomesAnRgbaPngInThePrivateFolder) {
  auto icon = load_icon_file(dir_ / "icon.png", *icons_);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 16);
  EXPECT_EQ(icon->height, 24);
  EXPECT_EQ(icon->file.parent_path(), icons_->path());
  GdkPixbuf* written = gdk_pixbuf_new_from_file(icon->file.c_str(), nullptr);
  ASSERT_NE(written, nullptr);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(written));
  g_object_unref(written);
  EXPECT_EQ(fs::status(icons_->path()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto broken = load_icon_file(dir_ / "broken.png", *icons_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Failed to decode icon file '" + (dir_ / "broken.png").string() + "': ", 0), 0u)
      << broken.error();

  const fs::path folder = icons_->path();
  icons_.reset();
  EXPECT_FALSE(fs::exists(folder)) << "the folder goes with its owner";
}

TEST_F(TrayIconTest, TheBrandExecutableIsCheckedAndItsInstalledIconLoaded) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path core_dir = self.parent_path();
  // Programs beside and below the running executable, which stands for Core here.
  const fs::path plain = beside_self("plain");
  const fs::path app = beside_self("app");
  write_png(fs::path(app.string() + ".png"), 16, 24);
  const fs::path garbled = beside_self("garbled");
  test_support::write_file(garbled.string() + ".png", "not a picture");
  const fs::path folder_icon = beside_self("folder-icon");
  fs::create_directories(folder_icon.string() + ".png");
  const fs::path nested = core_dir / fmt::format("brand-{}-nested", ::getpid()) / "app";
  beside_.push_back(nested.parent_path());
  test_support::write_file(nested, "x");
  write_png(fs::path(nested.string() + ".png"), 16, 24);
  fs::create_symlink(self, dir_ / "core-link");
  fs::create_symlink(app, dir_ / "app-link");

  struct Case {
    std::string path;
    std::string error;  // empty: the icon loads; a decoder's own text follows it
  };
  std::vector<Case> cases = {
      {"", "brand-exe path is empty"},
      {(dir_ / "missing").string(),
       fmt::format("brand-exe path '{}' is invalid: No such file or directory (os error 2)",
                   (dir_ / "missing").string())},
      {dir_.path().string(), fmt::format("brand-exe '{}' is not a file", fs::canonical(dir_.path()).string())},
      {self.string(), "brand-exe cannot point to Core executable"},
      {(dir_ / "core-link").string(), "brand-exe cannot point to Core executable"},
      {nested.string(),
       fmt::format("brand-exe '{}' is outside the core install directory '{}'", nested.string(), core_dir.string())},
      {plain.string(),
       fmt::format("no icon installed for '{}': '{}.png' does not exist", plain.string(), plain.string())},
      {garbled.string(), fmt::format("Failed to decode icon file '{}.png': ", garbled.string())},
      {folder_icon.string(), fmt::format("Failed to decode icon file '{}.png': ", folder_icon.string())},
      {app.string(), ""},
      // The icon sits beside the program itself, not beside a link to it.
      {(dir_ / "app-link").string(), ""},
  };
  if (::geteuid() != 0) {
    const fs::path locked = beside_self("locked");
    write_png(fs::path(locked.string() + ".png"), 16, 24);
    fs::permissions(locked.string() + ".png", fs::perms::none);
    cases.push_back({locked.string(), fmt::format("Failed to decode icon file '{}.png': ", locked.string())});
  }
  for (const auto& c : cases) {
    auto icon = extract_brand_exe_icon(c.path, *icons_);
    if (c.error.empty()) {
      ASSERT_TRUE(icon) << c.path << ": " << icon.error();
      EXPECT_EQ(icon->width, 16) << c.path;
      EXPECT_EQ(icon->height, 24) << c.path;
      EXPECT_EQ(icon->file.parent_path(), icons_->path()) << c.path;
      continue;
    }
    ASSERT_FALSE(icon) << c.path;
    if (c.error.back() == ' ') {
      EXPECT_EQ(icon.error().substr(0, c.error.size()), c.error) << c.path;
      EXPECT_GT(icon.error().size(), c.error.size()) << "the decoder says why: " << c.path;
    } else {
      EXPECT_EQ(icon.error(), c.error) << c.path;
    }
  }
}

TEST_F(TrayIconTest, SourcesAreTriedInOrderAndLogged) {
  test_support::write_file(dir_ / "branding.json",
                           R"({"trayIcon": null, "tray_icon": "icon.png", "desktopIconSource": "broken.png"})");
  test_support::write_file(dir_ / "branding-broken.json", R"({"trayIcon": 5, "desktopIconSource": "broken.png"})");
  test_support::write_file(dir_ / "not-json.json", "{");
  const std::string icon = (dir_ / "icon.png").string();
  const std::string broken = (dir_ / "broken.png").string();
  struct Case {
    std::string name;
    TrayOptions options;
    bool found;
    std::vector<std::string> lines;
  };
  const std::string none = "warn [branding] no tray icon resolved; creating tray without explicit icon";
  const std::string app = beside_self("app").string();
  write_png(app + ".png", 16, 24);
  const std::string plain = beside_self("plain").string();
  const std::vector<Case> cases = {
      {"the brand executable's installed icon wins",
       {app, std::nullopt, std::string("tevra"), icon, (dir_ / "branding.json").string()},
       true,
       {"info [branding] resolving tray icon from --brand-exe brand_exe=" + app + " brand_name= brand_id=tevra",
        "info [branding] loaded tray icon source=brand-exe path=" + app}},
      {"a brand executable without an icon, then tray-icon",
       {plain, std::nullopt, std::nullopt, icon, std::nullopt},
       true,
       {"info [branding] resolving tray icon from --brand-exe brand_exe=" + plain + " brand_name= brand_id=",
        "warn [branding] failed to load tray icon source=brand-exe path=" + plain + " err=no icon installed for '" +
            plain + "': '" + plain + ".png' does not exist",
        "info [branding] loaded tray icon source=tray-icon path=" + icon}},
      {"brand-exe fails, tray-icon wins",
       {std::string(""), std::string("Brand"), std::nullopt, icon, (dir_ / "branding.json").string()},
       true,
       {"info [branding] resolving tray icon from --brand-exe brand_exe= brand_name=Brand brand_id=",
        "warn [branding] failed to load tray icon source=brand-exe path= err=brand-exe path is empty",
        "info [branding] loaded tray icon source=tray-icon path=" + icon}},
      {"a broken tray-icon, then the branding file's tray_icon",
       {std::nullopt, std::nullopt, std::nullopt, broken, (dir_ / "branding.json").string()},
       true,
       {"warn [branding] failed to load tray icon source=tray-icon path=" + broken +
            " err=Failed to decode icon file '" + broken + "': ",
        "info [branding] loaded tray icon source=branding-config path=" + icon}},
      {"a branding file naming a broken picture",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, (dir_ / "branding-broken.json").string()},
       false,
       {"warn [branding] failed to load tray icon source=branding-config path=" + broken +
            " err=Failed to decode icon "
            "file '" +
            broken + "': ",
        none}},
      {"unreadable and malformed branding files log nothing of their own",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, (dir_ / "not-json.json").string()},
       false,
       {none}},
      {"no sources", {}, false, {none}},
  };
  for (const auto& c : cases) {
    auto found = resolve_tray_icon(c.options, *icons_);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    auto logged = lines();
    ASSERT_EQ(logged.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < logged.size(); ++i) {
      // A decoder's own text follows the prefix.
      EXPECT_EQ(logged[i].substr(0, c.lines[i].size()), c.lines[i]) << c.name;
    }
  }
}

}  // namespace
}  // namespace tray
