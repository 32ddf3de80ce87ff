// Core's tray and global shortcuts on a private X display and session bus, with a stand-in tray
// host reading the item and clicking its menu, and key presses typed through XTest.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "blackbox/core_process.h"
#include "common/fd.h"
#include "runtime/control.h"
#include "support/child_process.h"
#include "support/desktop.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tray_host.h"
#include "support/ws_client.h"
#include "support/x_client.h"

namespace blackbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support::keysyms;
using nlohmann::json;
using runtime::control::ControlCommand;

// A picture's pixels as straight RGBA, rows packed; nothing when the file does not decode.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Picture&) const = default;
};

std::optional<Picture> decode(const fs::path& path) {
  GdkPixbuf* decoded = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (decoded == nullptr) return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  Picture picture{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  const uint8_t* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int row = 0; row < picture.height; ++row) {
    const uint8_t* start = pixels + static_cast<size_t>(row) * gdk_pixbuf_get_rowstride(rgba);
    picture.rgba.insert(picture.rgba.end(), start, start + static_cast<size_t>(picture.width) * 4);
  }
  g_object_unref(rgba);
  return picture;
}

class TrayBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = test_support::Desktop::start(true);
    REQUIRE_STARTED(std::get_if<test_support::NotStarted>(&desktop));
    desktop_.emplace(std::move(std::get<test_support::Desktop>(desktop)));
    // Each test runs in a process of its own, so changing the environment here is contained.
    desktop_->export_environment();
    ::setenv("CORE_LOG", "debug", 1);
    ::setenv("LANGUAGE", "en_US", 1);
  }

  fs::path log_path() const { return dir_ / "logs" / "core.log"; }

  std::unique_ptr<CoreProcess> start_core(uint16_t* port = nullptr) {
    auto core = std::make_unique<CoreProcess>(
        std::vector<std::string>{"--config-dir", (dir_ / "config").string(), "--log-dir", (dir_ / "logs").string()});
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    auto parsed = line ? parse_port_line(*line) : std::nullopt;
    EXPECT_TRUE(parsed);
    if (port != nullptr) *port = parsed.value_or(0);
    return core;
  }

  // Waits until the log holds `count` records with this message; the records with it.
  std::vector<json> wait_for_log(const std::string& message, size_t count = 1) {
    std::vector<json> found;
    const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      found.clear();
      for (auto& record : read_log(log_path().string())) {
        if (record.value("message", "") == message) found.push_back(record);
      }
      if (found.size() >= count) return found;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the log never had " << count << " x " << message;
    return found;
  }

  static json call(test_support::WsClient& client, const std::string& method, const json& params) {
    EXPECT_TRUE(client.send_text(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump()));
    for (;;) {
      auto text = client.read_text();
      if (!text) {
        ADD_FAILURE() << "no reply to " << method;
        return nullptr;
      }
      auto message = json::parse(*text);
      if (message.contains("id")) return message;
    }
  }

  static void shut_down(CoreProcess& core) {
    auto reply = runtime::control::send_request(ControlCommand::Shutdown, test_support::kHangGuard);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(core.wait_exit(), 0) << core.stderr_text();
  }

  test_support::TempDir dir_;
  std::optional<test_support::Desktop> desktop_;
};

struct LanguageCase {
  std::string name;
  std::string language;
  std::vector<std::string> labels;
};

class TrayLanguageTest : public TrayBlackboxTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(TrayLanguageTest, TheItemShowsTheBrandAndTheMenuInTheUsersLanguage) {
  ::setenv("LANGUAGE", GetParam().language.c_str(), 1);
  test_support::TrayHost host(desktop_->bus_address());
  ASSERT_TRUE(host.ok());
  auto core = start_core();
  ASSERT_TRUE(host.wait_for_item(test_support::kHangGuard)) << core->stderr_text();
  EXPECT_EQ(host.item_string("Title"), "TEVRA");
  std::vector<std::string> labels;
  int quit = -1;
  for (const auto& entry : host.menu()) {
    labels.push_back(entry.label);
    if (labels.size() == 4) quit = entry.id;
  }
  EXPECT_EQ(labels, GetParam().labels);

  // "Quit" ends Core with code 0.
  ASSERT_TRUE(host.click(quit));
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
  wait_for_log("[main] Shutdown requested");
}

INSTANTIATE_TEST_SUITE_P(
    Languages, TrayLanguageTest,
    ::testing::Values(LanguageCase{"Chinese", "zh_CN.UTF-8", {"打开界面", "开启所有灯光", "关闭所有灯光", "退出"}},
                      LanguageCase{"English", "C", {"Open UI", "Turn On All Lights", "Turn Off All Lights", "Quit"}}),
    [](const auto& info) { return info.param.name; });

// Started as the shell starts it, naming the shell beside it, Core shows the brand's icon.
TEST_F(TrayBlackboxTest, StartedByTheShellTheItemShowsTheBrandsIcon) {
  const auto brand = json::parse(test_support::read_file(fs::path(REPOSITORY_DIR) / "branding" / "brand.json"));
  const auto brand_icon =
      decode(fs::path(REPOSITORY_DIR) / "frontend" / brand["assets"]["desktopIconSource"].get<std::string>());
  ASSERT_TRUE(brand_icon);
  const std::string shell = (fs::path(CORE_EXECUTABLE).parent_path() / "tevra").string();

  test_support::TrayHost host(desktop_->bus_address());
  ASSERT_TRUE(host.ok());
  CoreProcess core({"--config-dir", (dir_ / "config").string(), "--log-dir", (dir_ / "logs").string(),
                    "--bundled-plugins-only", "--disable-pause-mode", "--brand-exe", shell, "--brand-id",
                    brand["id"].get<std::string>(), "--brand-name", brand["displayName"].get<std::string>()});
  ASSERT_TRUE(core.read_stdout_line()) << core.stderr_text();
  ASSERT_TRUE(host.wait_for_item(test_support::kHangGuard)) << core.stderr_text();

  // The host finds the icon by name in the item's theme folder.
  const auto name = host.item_string("IconName");
  const auto theme = host.item_string("IconThemePath");
  ASSERT_TRUE(name && !name->empty() && theme && !theme->empty()) << core.stderr_text();
  const auto shown = decode(fs::path(*theme) / (*name + ".png"));
  ASSERT_TRUE(shown) << *theme << " " << *name;
  EXPECT_TRUE(*shown == *brand_icon) << "shown " << shown->width << "x" << shown->height << ", brand's "
                                     << brand_icon->width << "x" << brand_icon->height;

  wait_for_log("[branding] loaded tray icon");
  auto log = read_log(log_path().string());
  auto loaded = find_message(log, "[branding] loaded tray icon");
  ASSERT_TRUE(loaded) << core.stderr_text();
  EXPECT_EQ(log[*loaded]["kv"]["source"], "brand-exe");
  EXPECT_EQ(log[*loaded]["kv"]["path"], shell);
  EXPECT_FALSE(find_message(log, "[branding] failed to load tray icon"));
  EXPECT_FALSE(find_message(log, "[branding] no tray icon resolved; creating tray without explicit icon"));
  shut_down(core);
}

// The tray keeps its icon in a folder of the temporary folder, which a Core killed outright cannot
// remove. The next Core removes those of killed runs beside its start, and its own folder goes
// when it shuts down.
TEST_F(TrayBlackboxTest, TrayFoldersOfKilledCoresGoAtTheNextStart) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path unrelated = tmp / "core-tray-notes.txt";
  test_support::write_file(unrelated, "x");
  auto tray_folders = [&] {
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      if (entry.is_directory() && entry.path().filename().string().starts_with("core-tray-")) found.insert(entry);
    }
    return found;
  };

  // A run's own folder: the one that is not the killed run's.
  std::optional<fs::path> killed;
  auto own_folder = [&] {
    std::optional<fs::path> own;
    EXPECT_TRUE(test_support::eventually([&] {
      for (const auto& folder : tray_folders()) {
        if (folder != killed) own = folder;
      }
      return own.has_value();
    }));
    return own;
  };
  {
    auto core = start_core();
    killed = own_folder();
    ASSERT_TRUE(killed) << core->stderr_text();
    core->signal(SIGKILL);
    ASSERT_TRUE(core->wait_exit());
  }

  auto core = start_core();
  auto own = own_folder();
  ASSERT_TRUE(own) << core->stderr_text();
  std::set<fs::path> now;
  EXPECT_TRUE(test_support::eventually([&] {
    now = tray_folders();
    return now == std::set<fs::path>{*own};
  })) << now.size()
      << " tray folders";
  shut_down(*core);
  EXPECT_TRUE(tray_folders().empty());
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(TrayBlackboxTest, MenuItemsAndTheMiddleClickReachTheRuntime) {
  // A stand-in GUI that does nothing: each request to open the GUI starts it once.
  auto gui = dir_ / "gui";
  test_support::write_file(gui, "#!/bin/sh\n");
  fs::permissions(gui, fs::perms::owner_all);
  fs::create_directories(dir_ / "config");
  test_support::write_file(dir_ / "config" / "app.json", json{{"frontendPath", gui.string()}}.dump());
  test_support::TrayHost host(desktop_->bus_address());
  ASSERT_TRUE(host.ok());
  uint16_t port = 0;
  auto core = start_core(&port);
  ASSERT_TRUE(host.wait_for_item(test_support::kHangGuard));
  auto menu = host.menu();
  ASSERT_EQ(menu.size(), 4u);

  ASSERT_TRUE(host.click(menu[0].id));
  wait_for_log("[ui_launcher] UI process launched", 1);
  ASSERT_TRUE(host.secondary_activate());
  wait_for_log("[ui_launcher] UI process launched", 2);

  // An id that is no item of the menu does nothing; Core goes on.
  (void)host.click(987654);
  ASSERT_TRUE(host.click(menu[0].id));
  auto launched = wait_for_log("[ui_launcher] UI process launched", 3);
  ASSERT_EQ(launched.size(), 3u);
  for (const auto& record : launched) EXPECT_EQ(record["kv"]["args"], "--ws-port " + std::to_string(port));

  shut_down(*core);
}

TEST_F(TrayBlackboxTest, ShortcutUpdatesAreRegisteredSavedAndRefusedWhenTaken) {
  test_support::TrayHost host(desktop_->bus_address());
  ASSERT_TRUE(host.ok());
  uint16_t port = 0;
  auto core = start_core(&port);
  // The tray answers updates only once its loop runs, and a request waits a bounded time for
  // that answer: a slow tray start-up must not use up that time.
  ASSERT_TRUE(host.wait_for_item(test_support::kHangGuard)) << core->stderr_text();
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port));

  auto reply = call(client, "set_shortcuts_config",
                    {{"config", {{"bindings", {{{"action", "toggle_all_lights"}, {"accelerator", "Ctrl+Shift+L"}}}}}}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["bindings"][2], (json{{"action", "toggle_all_lights"}, {"accelerator", "Ctrl+Shift+L"}}));
  auto saved = json::parse(test_support::read_file(dir_ / "config" / "core.json"));
  EXPECT_EQ(saved["shortcuts"]["bindings"][2]["accelerator"], "Ctrl+Shift+L") << saved.dump();

  test_support::XClient typist;
  typist.tap({kControlL, kShiftL, kL});
  auto pressed = wait_for_log("[shortcut] hotkey pressed", 1);
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0]["kv"]["action"], "toggle_all_lights");

  // Another program holds Ctrl+Alt+K: the update is refused and the previous key still works.
  ASSERT_TRUE(typist.grab(kK, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
  reply = call(client, "set_shortcuts_config",
               {{"config", {{"bindings", {{{"action", "turn_all_lights_off"}, {"accelerator", "Ctrl+Alt+K"}}}}}}});
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["message"],
            "Failed to register global shortcuts: cannot grab 'KeyK': the key combination is already taken by another "
            "program (BadAccess)");
  reply = call(client, "get_shortcuts_config", json::object());
  EXPECT_EQ(reply["result"]["bindings"][2]["accelerator"], "Ctrl+Shift+L");
  EXPECT_FALSE(reply["result"]["bindings"][1].contains("accelerator"));
  saved = json::parse(test_support::read_file(dir_ / "config" / "core.json"));
  EXPECT_EQ(saved["shortcuts"]["bindings"][2]["accelerator"], "Ctrl+Shift+L");
  typist.tap({kControlL, kShiftL, kL});
  wait_for_log("[shortcut] hotkey pressed", 2);

  shut_down(*core);
}

// The X server going away ends the desktop session Core belongs to: Core says so in one line and
// shuts down in order, as when it is asked to.
TEST_F(TrayBlackboxTest, TheDisplayGoingAwayShutsCoreDownInOrder) {
  test_support::TrayHost host(desktop_->bus_address());
  ASSERT_TRUE(host.ok());
  auto core = start_core();
  ASSERT_TRUE(host.wait_for_item(test_support::kHangGuard)) << core->stderr_text();

  desktop_->stop_display();
  EXPECT_EQ(core->wait_exit(test_support::kHangGuard), 0) << core->stderr_text();
  auto log = read_log(log_path().string());
  auto lost = find_message(log, "[tray] display connection lost; shutting down");
  ASSERT_TRUE(lost) << core->stderr_text();
  EXPECT_EQ(log[*lost]["level"], "WARN");
  // Said once, also for the global shortcuts, whose own X connection went with it.
  EXPECT_FALSE(find_message(log, "[tray] display connection lost; shutting down", *lost + 1));
  EXPECT_FALSE(find_message(log, "[shortcut] global shortcuts unavailable"));
  EXPECT_TRUE(find_message(log, "[main] Shutting down", *lost));
  EXPECT_FALSE(find_message(log, "[main] Ctrl+C received"));
}

// The X server may go at any moment once Core serves, also while the tray is still setting its
// display up (the toolkit connecting, asking the server of its extensions and screens). Core then
// says so and shuts down in order or, when the tray never got the display, serves on without it
// as with no display; it never dies of a signal nor ends without a word.
class DisplayLossAtStartTest : public TrayBlackboxTest {
 protected:
  void ends_in_order_or_serves_on(CoreProcess& core, uint16_t port) {
    std::optional<int> code;
    ASSERT_TRUE(test_support::eventually([&] {
      code = core.wait_exit(0ms);
      return code || log_mentions(log_path().string(), "[tray] unavailable", 0ms);
    })) << core.stderr_text();
    std::cout << "[ outcome  ] " << (code ? "Core ended" : "Core serves on without tray") << std::endl;
    if (!code) {
      // The tray never started: Core serves on, and ends when asked.
      test_support::WsClient client;
      ASSERT_TRUE(client.connect(port)) << core.stderr_text();
      auto reply = call(client, "get_shortcuts_config", json::object());
      EXPECT_TRUE(reply.contains("result")) << reply.dump();
      shut_down(core);
      return;
    }
    EXPECT_EQ(*code, 0) << core.stderr_text();
    auto log = read_log(log_path().string());
    auto lost = find_message(log, "[tray] display connection lost; shutting down");
    ASSERT_TRUE(lost) << "Core ended without a word\n" << core.stderr_text();
    EXPECT_TRUE(find_message(log, "[main] Shutting down", *lost)) << core.stderr_text();
  }
};

// The row is how long after Core announced its port the server goes.
class DisplayGoneWhileTheTrayStartsTest : public DisplayLossAtStartTest,
                                          public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(DisplayGoneWhileTheTrayStartsTest, CoreShutsDownInOrderOrServesOnWithoutTray) {
  uint16_t port = 0;
  auto core = start_core(&port);
  std::this_thread::sleep_for(GetParam());
  desktop_->stop_display();
  ends_in_order_or_serves_on(*core, port);
}

INSTANTIATE_TEST_SUITE_P(Delays, DisplayGoneWhileTheTrayStartsTest,
                         ::testing::Values(0ms, 20ms, 40ms, 60ms, 80ms, 100ms, 150ms, 200ms, 250ms, 300ms, 400ms,
                                           500ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

// A display between Core and the X server, on an abstract socket (private to the test's network
// namespace, where clients look first): it passes everything on both ways and breaks each
// connection once the server has sent `cut` bytes on it past the connection's set-up, as the
// server going away at that point would. Empty `display()` when no number could be taken.
class CuttingDisplay {
 public:
  CuttingDisplay(const std::string& server_display, size_t cut)
      : server_path_("/tmp/.X11-unix/X" + server_display.substr(1)), cut_(cut) {
    for (int number = 700; number < 800 && display_.empty(); ++number) {
      common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 8) != 0) {
        continue;
      }
      listener_ = std::move(fd);
      display_ = ":" + std::to_string(number);
    }
    if (!display_.empty()) thread_ = std::thread([this] { run(); });
  }
  ~CuttingDisplay() {
    wake_.signal();
    if (thread_.joinable()) thread_.join();
  }
  CuttingDisplay(const CuttingDisplay&) = delete;
  CuttingDisplay& operator=(const CuttingDisplay&) = delete;

  const std::string& display() const { return display_; }

 private:
  struct Connection {
    Connection(common::UniqueFd to_client, common::UniqueFd to_server)
        : client(std::move(to_client)), server(std::move(to_server)) {}
    common::UniqueFd client;
    common::UniqueFd server;
    char byte_order = 0;  // the client's first byte: 'B' or 'l'
    size_t from_server = 0;
    std::optional<size_t> setup;  // the set-up reply's size, once its header came
    std::vector<uint8_t> header;
  };

  static bool send_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  // False once the connection is over.
  bool pass_from_client(Connection& c) {
    uint8_t buffer[65536];
    ssize_t got = ::recv(c.client.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    if (c.byte_order == 0) c.byte_order = static_cast<char>(buffer[0]);
    return send_all(c.server.get(), buffer, static_cast<size_t>(got));
  }

  bool pass_from_server(Connection& c) {
    uint8_t buffer[65536];
    ssize_t got = ::recv(c.server.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    size_t size = static_cast<size_t>(got);
    for (size_t i = 0; i < size && c.header.size() < 8; ++i) c.header.push_back(buffer[i]);
    if (!c.setup && c.header.size() == 8) {
      // The length of what follows the header, in 4-byte units, in the client's byte order.
      const size_t units = c.byte_order == 'B' ? (c.header[6] << 8 | c.header[7]) : (c.header[7] << 8 | c.header[6]);
      c.setup = 8 + 4 * units;
    }
    const size_t limit = c.setup ? *c.setup + cut_ : std::numeric_limits<size_t>::max();
    const size_t passed = std::min(size, limit - c.from_server);
    c.from_server += passed;
    return send_all(c.client.get(), buffer, passed) && c.from_server < limit;
  }

  void run() {
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> fds{{wake_.read_fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const auto& c : connections) {
        fds.push_back({c.client.get(), POLLIN, 0});
        fds.push_back({c.server.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      std::vector<bool> over(connections.size(), false);
      for (size_t i = 0; i < connections.size(); ++i) {
        if (fds[2 + 2 * i].revents != 0 && !pass_from_client(connections[i])) over[i] = true;
        if (!over[i] && fds[3 + 2 * i].revents != 0 && !pass_from_server(connections[i])) over[i] = true;
      }
      for (size_t i = connections.size(); i-- > 0;) {
        if (over[i]) connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[1].revents != 0) {
        common::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        common::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, server_path_.data(), server_path_.size());
        if (client.get() >= 0 &&
            ::connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          connections.emplace_back(std::move(client), std::move(server));
        }
      }
    }
  }

  std::string server_path_;
  size_t cut_;
  std::string display_;
  common::UniqueFd listener_{-1};
  common::WakePipe wake_;
  std::thread thread_;
};

// The row is how many bytes past the set-up of each connection the server sends before it goes,
// from the first reply on: the toolkit's opening takes about ten kilobytes here, and a row past
// its end would never break the connection.
class DisplayBrokenWhileTheTrayOpensItTest : public DisplayLossAtStartTest,
                                             public ::testing::WithParamInterface<size_t> {};

TEST_P(DisplayBrokenWhileTheTrayOpensItTest, CoreShutsDownInOrderOrServesOnWithoutTray) {
  CuttingDisplay cutting(desktop_->display(), GetParam());
  ASSERT_FALSE(cutting.display().empty()) << "no display number to take";
  ::setenv("DISPLAY", cutting.display().c_str(), 1);
  uint16_t port = 0;
  auto core = start_core(&port);
  ends_in_order_or_serves_on(*core, port);
}

INSTANTIATE_TEST_SUITE_P(Bytes, DisplayBrokenWhileTheTrayOpensItTest,
                         ::testing::Values(0, 32, 200, 500, 1000, 2000, 3000, 4000, 6000),
                         [](const auto& info) { return std::to_string(info.param) + "bytes"; });

// The session bus going away takes the tray icon with it, nothing more: Core says so and serves
// on, its global shortcuts included.
TEST_F(TrayBlackboxTest, TheSessionBusGoingAwayLeavesCoreServing) {
  test_support::TrayHost host(desktop_->bus_address());
  ASSERT_TRUE(host.ok());
  uint16_t port = 0;
  auto core = start_core(&port);
  ASSERT_TRUE(host.wait_for_item(test_support::kHangGuard)) << core->stderr_text();

  desktop_->stop_bus();
  auto lost = wait_for_log("[tray] session bus connection lost; Core runs on without its tray icon");
  ASSERT_EQ(lost.size(), 1u) << core->stderr_text();
  EXPECT_EQ(lost[0]["level"], "WARN");

  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port));
  auto reply = call(client, "set_shortcuts_config",
                    {{"config", {{"bindings", {{{"action", "toggle_all_lights"}, {"accelerator", "Ctrl+Shift+L"}}}}}}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  test_support::XClient typist;
  typist.tap({kControlL, kShiftL, kL});
  wait_for_log("[shortcut] hotkey pressed");

  shut_down(*core);
  EXPECT_FALSE(find_message(read_log(log_path().string()), "[main] Ctrl+C received"));
}

TEST_F(TrayBlackboxTest, WithoutADisplayCoreServesOnAndShortcutUpdatesFailAtOnce) {
  ::unsetenv("DISPLAY");
  uint16_t port = 0;
  auto core = start_core(&port);
  auto unavailable = wait_for_log("[tray] unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["level"], "ERROR");
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port));
  auto reply = call(client, "set_shortcuts_config",
                    {{"config", {{"bindings", {{{"action", "toggle_all_lights"}, {"accelerator", "Ctrl+Shift+L"}}}}}}});
  EXPECT_EQ(reply["error"]["message"], "Failed to queue shortcut update: channel closed") << reply.dump();
  EXPECT_FALSE(fs::exists(dir_ / "config" / "core.json") &&
               test_support::read_file(dir_ / "config" / "core.json").find("Ctrl+Shift+L") != std::string::npos);
  shut_down(*core);
}

// A session bus that takes connections but answers nothing (its daemon stopped with SIGSTOP),
// there when Core starts or come in place of one that went, or no bus at all: SIGTERM (or the
// control socket's shutdown) still ends Core in order, with code 0 (a sanitizer build finds no leak), with a display or
// without. The bus's own time-out is set far beyond the hang guard, so a wait that only that time-out ends shows as a
// hang.
enum class Bus { Missing, StoppedAtStart, StoppedAfterRestart };

struct TermCase {
  std::string name;
  bool display;
  Bus bus;
  bool by_control_socket = false;  // the control socket's "shutdown" in place of SIGTERM
  friend void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }
};

class TermWithABusThatDoesNotAnswerTest : public ::testing::TestWithParam<TermCase> {
 protected:
  void SetUp() override {
    if (!test_support::program_installed("ss")) GTEST_SKIP() << "ss is not installed";
    if (GetParam().display) {
      xvfb_ = std::make_unique<test_support::XvfbServer>("640x480x24");
      REQUIRE_STARTED(xvfb_->not_started());
      ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    ::unsetenv("WAYLAND_DISPLAY");
    // Core keeps the toolkit's accessibility bridge out by itself.
    ::unsetenv("NO_AT_BRIDGE");
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // Without the daemon's id: the daemon started again in its place has another.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket()).c_str(), 1);
    ::setenv("SYSTEMD_BUS_TIMEOUT", "1h", 1);
  }

  std::string socket() const { return (dir_ / "bus").string(); }
  fs::path log_path() const { return dir_ / "logs" / "core.log"; }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::XvfbServer> xvfb_;
  std::optional<test_support::SessionBus> bus_;
};

TEST_P(TermWithABusThatDoesNotAnswerTest, AStopStillEndsCoreInOrder) {
  const auto& param = GetParam();
  if (param.bus != Bus::Missing) {
    bus_.emplace(socket());
    REQUIRE_STARTED(bus_->not_started());
    if (param.bus == Bus::StoppedAtStart) bus_->freeze();
  }
  CoreProcess core({"--config-dir", (dir_ / "config").string(), "--log-dir", (dir_ / "logs").string()});
  auto line = core.read_stdout_line();
  ASSERT_TRUE(line && parse_port_line(*line)) << core.stderr_text();
  // Core's users of the bus: the media watcher and, with a display, the tray's toolkit.
  const size_t users = param.display ? 2 : 1;
  if (param.bus == Bus::StoppedAfterRestart) {
    ASSERT_TRUE(test_support::eventually([&] { return bus_->connections().value_or(0) >= users; }))
        << "Core never connected to the first bus";
    bus_.reset();
    bus_.emplace(socket());
    ASSERT_TRUE(bus_->available()) << bus_->error();
    bus_->freeze();
  }
  if (param.bus == Bus::Missing) {
    // The tray has set its toolkit up and looked for the bus.
    ASSERT_TRUE(log_mentions(log_path().string(), "[tray] session bus unavailable")) << core.stderr_text();
  } else {
    // Core has come to the stopped bus (the media watcher connects again after a pause): its
    // connections wait in the queue, or were taken just before the daemon stopped.
    const size_t expected = param.bus == Bus::StoppedAfterRestart ? 1 : users;
    ASSERT_TRUE(test_support::eventually([&] {
      return bus_->queued_connections().value_or(0) + bus_->connections().value_or(0) >= expected;
    })) << "Core never came to the stopped bus\n"
        << core.stderr_text();
  }
  ASSERT_TRUE(test_support::eventually([&] { return catches_signal(core.pid(), SIGTERM); }));

  const auto sent = std::chrono::steady_clock::now();
  if (param.by_control_socket) {
    auto reply = runtime::control::send_request(ControlCommand::Shutdown, test_support::kHangGuard);
    ASSERT_TRUE(reply) << reply.error();
  } else {
    core.signal(SIGTERM);
  }
  auto code = core.wait_exit();
  std::cout << "[ figures  ] " << param.name << ": request to exit "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms" << std::endl;
  ASSERT_TRUE(code) << "Core still runs after it was asked to stop\n" << core.stderr_text();
  EXPECT_EQ(*code, 0) << core.stderr_text();
  auto log = read_log(log_path().string());
  auto received = find_message(log, param.by_control_socket ? "[main] Shutdown requested" : "[main] SIGTERM received");
  ASSERT_TRUE(received) << core.stderr_text();
  EXPECT_TRUE(find_message(log, "[main] Shutting down", *received));
}

INSTANTIATE_TEST_SUITE_P(Buses, TermWithABusThatDoesNotAnswerTest,
                         ::testing::Values(TermCase{"HeadlessStoppedAtStart", false, Bus::StoppedAtStart},
                                           TermCase{"HeadlessStoppedAfterRestart", false, Bus::StoppedAfterRestart},
                                           TermCase{"DisplayStoppedAtStart", true, Bus::StoppedAtStart},
                                           TermCase{"DisplayStoppedAfterRestart", true, Bus::StoppedAfterRestart},
                                           TermCase{"DisplayStoppedAtStartByControlSocket", true, Bus::StoppedAtStart,
                                                    true},
                                           TermCase{"DisplayWithoutBus", true, Bus::Missing}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace blackbox
