#include "api/commands/commands.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/fake_control.h"
#include "support/temp_dir.h"

namespace tevra::commands {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

class RecordingHost : public ShellHost {
 public:
  void exit(int code) override { exits.push_back(code); }
  common::Status emit(std::string_view event) override {
    events.emplace_back(event);
    return {};
  }
  std::vector<int> exits;
  std::vector<std::string> events;
};

class NoAutostart : public Autostart {
 public:
  common::Result<bool> is_enabled() override { return false; }
  common::Status enable() override { return common::fail("refused"); }
  common::Status disable() override { return {}; }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::capture_log().take_entries();
    idle_port_ = tevra_test::FakeControl("").port();
  }
  CommandContext context() {
    return CommandContext{.config_dir = dir_ / "config",
                          .log_dir = dir_ / "logs",
                          .settings = settings_,
                          .autostart = autostart_,
                          .app_config_saves = saves_,
                          .host = host_,
                          .ws_url = std::string("ws://127.0.0.1:4000"),
                          .core_process = std::make_shared<core::CoreProcess>(),
                          .control_port = idle_port_,
                          .exe_path = dir_ / "bin" / "tevra"};
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : test_support::capture_log().take_entries()) out.push_back(e.message);
    return out;
  }

  TempDir dir_;
  ShellSettings settings_;
  NoAutostart autostart_;
  RecordingHost host_;
  platform::PendingSaves saves_{"test::app_config"};
  uint16_t idle_port_ = 0;
};

TEST_F(Commands, ErrorsOfTheArgumentsAndTheAskAction) {
  auto ctx = context();
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string error_part;
  };
  for (const auto& c : std::vector<Case>{
           {"execute_window_close_action", {{"action", "ask"}}, "window close request cannot be resolved with 'ask'"},
           {"execute_window_close_action", {{"action", "later"}}, "unknown variant `later`"},
           {"execute_window_close_action", nlohmann::json::object(), "invalid args `action`"},
           {"set_app_config", {{"config", {{"launchOnStartup", 1}}}}, "invalid args `config`"},
           {"select_screen_region", {{"displayIndex", 0}}, "asynchronously"},
           {"Get_App_Config", nlohmann::json::object(), "not found"}}) {
    auto r = invoke_command(ctx, c.name, c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  EXPECT_TRUE(host_.exits.empty());
}

TEST(RegionArgs, ParsedAsTheFrontEndSendsThem) {
  struct Case {
    nlohmann::json args;
    std::optional<RegionArgs> want;
    std::string error_part;
  };
  for (const auto& c : std::vector<Case>{
           {{{"displayIndex", 1}}, RegionArgs{1, std::nullopt, std::nullopt}, ""},
           {{{"displayIndex", 0}, {"displayWidth", 2560}, {"displayHeight", 1440}}, RegionArgs{0, 2560, 1440}, ""},
           {{{"displayIndex", 0}, {"displayWidth", nullptr}, {"displayHeight", 900}},
            RegionArgs{0, std::nullopt, 900},
            ""},
           {nlohmann::json::object(), std::nullopt, "invalid args `displayIndex`"},
           {{{"displayIndex", -1}}, std::nullopt, "invalid args `displayIndex`"},
           {{{"displayIndex", "0"}}, std::nullopt, "invalid args `displayIndex`"},
           {{{"displayIndex", 0}, {"displayWidth", 4294967296}}, std::nullopt, "invalid args `displayWidth`"},
           {{{"displayIndex", 0}, {"displayHeight", 1.5}}, std::nullopt, "invalid args `displayHeight`"},
       }) {
    auto got = parse_region_args(c.args);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->display_index, c.want->display_index);
      EXPECT_EQ(got->display_width, c.want->display_width);
      EXPECT_EQ(got->display_height, c.want->display_height);
    } else {
      ASSERT_FALSE(got.ok()) << c.args.dump();
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
}

TEST_F(Commands, SimpleAnswers) {
  auto ctx = context();
  EXPECT_EQ(invoke_command(ctx, "get_core_ws_connection", {})->dump(), R"({"wsUrl":"ws://127.0.0.1:4000"})");
  EXPECT_EQ(invoke_command(ctx, "get_shell_config_dir", {})->get<std::string>(), (dir_ / "config").string());
  EXPECT_EQ(invoke_command(ctx, "get_app_config", {})->dump(),
            R"({"windowCloseBehavior":"ask","launchOnStartup":false})");
  auto info = *invoke_command(ctx, "get_system_info", {});
  EXPECT_EQ(info["arch"], "x86_64");
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"osPlatform", "osVersion", "osBuild", "arch"}));
  ctx.ws_url.reset();
  EXPECT_FALSE(invoke_command(ctx, "get_core_ws_connection", {}).ok());
}

TEST_F(Commands, CloseToTrayEndsTheShellOnly) {
  tevra_test::FakeControl core("{\"ok\":true}\n");
  auto ctx = context();
  ctx.control_port = core.port();
  ASSERT_TRUE(invoke_command(ctx, "execute_window_close_action", {{"action", "close_to_tray"}}).ok());
  EXPECT_EQ(host_.exits, std::vector<int>{0});
  EXPECT_TRUE(core.requests().empty());
}

TEST_F(Commands, ExitAppKillsAnOwnedCoreThatDoesNotAnswer) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto ctx = context();
  ctx.core_process->set_child(core::CoreChild(child));
  ASSERT_TRUE(invoke_command(ctx, "execute_window_close_action", {{"action", "exit_app"}}).ok());
  EXPECT_EQ(host_.exits, std::vector<int>{0});
  EXPECT_EQ(messages(), std::vector<std::string>{"[core] failed to request shutdown on UI close"});
  EXPECT_FALSE(ctx.core_process->take_child().has_value());
  EXPECT_NE(::kill(child, 0), 0);  // killed and reaped
}

TEST_F(Commands, ExitAppLeavesAnAnsweringCoreToEndItself) {
  tevra_test::FakeControl core("{\"ok\":true}\n");
  auto ctx = context();
  ctx.control_port = core.port();
  ctx.core_process->set_child(core::CoreChild(999999));
  ASSERT_TRUE(invoke_command(ctx, "execute_window_close_action", {{"action", "exit_app"}}).ok());
  EXPECT_EQ(core.requests(), std::vector<std::string>{"{\"command\":\"shutdown\"}\n"});
  EXPECT_TRUE(ctx.core_process->take_child().has_value());
  EXPECT_TRUE(messages().empty());
}

TEST_F(Commands, CloseRequestFollowsTheBehaviour) {
  tevra_test::FakeControl core("{\"ok\":true}\n");
  CloseContext close{host_, nullptr, core.port()};
  EXPECT_FALSE(handle_close_request(WindowCloseBehavior::Ask, close));
  EXPECT_EQ(host_.events, std::vector<std::string>{"window-close-requested"});
  EXPECT_TRUE(host_.exits.empty());
  EXPECT_FALSE(handle_close_request(WindowCloseBehavior::CloseToTray, close));
  EXPECT_TRUE(handle_close_request(WindowCloseBehavior::ExitApp, close));
  EXPECT_EQ(host_.exits, (std::vector<int>{0, 0}));
}

// With no page to ask (its web process ended), the window still closes, and Core is left running.
TEST_F(Commands, AskWithoutAPageClosesToTheTray) {
  tevra_test::FakeControl core("{\"ok\":true}\n");
  CloseContext close{host_, nullptr, core.port(), /*page_can_ask=*/false};
  EXPECT_FALSE(handle_close_request(WindowCloseBehavior::Ask, close));
  EXPECT_TRUE(host_.events.empty());
  EXPECT_EQ(host_.exits, std::vector<int>{0});
  EXPECT_TRUE(core.requests().empty());
  // The user's own choice to stop Core still holds.
  EXPECT_TRUE(handle_close_request(WindowCloseBehavior::ExitApp, close));
  EXPECT_EQ(core.requests(), std::vector<std::string>{"{\"command\":\"shutdown\"}\n"});
}

// A window that another program destroyed closes without asking: `ask` as `close_to_tray`, which
// leaves Core running, while the choice to stop Core holds. One log line says what happened.
TEST_F(Commands, ADestroyedWindowClosesWithoutAsking) {
  struct Case {
    WindowCloseBehavior behavior;
    std::vector<std::string> core_requests;
  };
  const std::vector<std::string> shutdown{"{\"command\":\"shutdown\"}\n"};
  const Case cases[] = {
      {WindowCloseBehavior::Ask, {}}, {WindowCloseBehavior::CloseToTray, {}}, {WindowCloseBehavior::ExitApp, shutdown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behavior));
    tevra_test::FakeControl core("{\"ok\":true}\n");
    RecordingHost host;
    CloseContext close{host, nullptr, core.port(), /*page_can_ask=*/false};
    handle_window_destroyed(c.behavior, close);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(host.exits, std::vector<int>{0});
    EXPECT_EQ(core.requests(), c.core_requests);
    EXPECT_EQ(messages(), std::vector<std::string>{"[window] the window was destroyed by another program; closing"});
  }
}

TEST_F(Commands, SwitchWithoutTheOtherFrontEndChangesNothing) {
  auto ctx = context();
  std::filesystem::create_directories(dir_ / "bin");
  auto r = invoke_command(ctx, "switch_to_advanced_ui", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Advanced UI executable not found: " + (dir_ / "bin" / "corvalt").string());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config" / "app.json"));
  EXPECT_TRUE(host_.exits.empty());
}

// The switch runs in a child that stands for the shell; the other front end (a script) must start
// only once that child has ended.
TEST_F(Commands, SwitchStartsTheOtherFrontEndAfterTheShellEnds) {
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_directories(dir_ / "config");
  auto marker = dir_ / "started.txt";
  auto gate = dir_ / "shell-ended";
  test_support::write_file(dir_ / "bin" / "corvalt", "#!/bin/sh\n[ -e '" + gate.string() + "' ] && echo after > '" +
                                                         marker.string() + "' || echo before > '" + marker.string() +
                                                         "'\npwd >> '" + marker.string() + "'\n");
  std::filesystem::permissions(dir_ / "bin" / "corvalt", std::filesystem::perms::owner_all);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t shell = ::fork();
  if (shell == 0) {
    auto ctx = context();
    auto r = invoke_command(ctx, "switch_to_advanced_ui", {});
    char ok = r.ok() && host_.exits == std::vector<int>{0} ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Linger a little, so a helper that did not wait would start the script too early.
    std::this_thread::sleep_for(300ms);
    test_support::write_file(gate, "");
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  int status = 0;
  ::waitpid(shell, &status, 0);
  // The script runs after the child ended; wait for its whole marker.
  test_support::eventually([&] {
    return std::filesystem::exists(marker) && test_support::read_file(marker).find('\n', 6) != std::string::npos;
  });
  EXPECT_EQ(test_support::read_file(marker), "after\n" + (dir_ / "bin").string() + "\n");
  auto app = nlohmann::json::parse(test_support::read_file(dir_ / "config" / "app.json"));
  EXPECT_EQ(app["frontendPath"], (dir_ / "bin" / "corvalt").string());
}

}  // namespace
}  // namespace tevra::commands
