// The tevra program under a private X server and session bus, in a network namespace of its own,
// beside a fake Core (a script) or the real core executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "lib/core_control.h"
#include "lib/core_process.h"
#include "platform/blocking_socket.h"
#include "platform/spawn.h"
#include "support/capture_servers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::eventually;

struct Child {
  pid_t pid = -1;
  std::optional<int> code{};

  // The exit code once it ended (it is reaped), nothing while it runs.
  std::optional<int> poll() {
    if (code || pid <= 0) return code;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno == ECHILD) code = -1;  // reaped through another handle
    return code;
  }
  std::optional<int> wait(std::chrono::milliseconds bound = test_support::kHangGuard) {
    eventually([&] { return poll().has_value(); }, bound);
    return code;
  }
  void kill() {
    if (pid > 0 && !poll()) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
};

class ShellBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"home", "config", "state", "data", "cache", "runtime", "bin"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::unsetenv("DISPLAY");
    // No accessibility bus runs on the private session bus; GTK would look for one at each start.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::copy_file(TEVRA_EXECUTABLE, tevra_);
  }

  void TearDown() override {
    for (auto& c : children_) c.kill();
    if (auto pid = fake_core_pid()) ::kill(*pid, SIGKILL);
    // A real Core started by a shell under test is asked to go.
    (void)tevra::core::request_core_shutdown(500ms);
    eventually([] { return !tevra::core::send_core_control(tevra::core::ControlCommand::Ping, 200ms).ok(); }, 10s);
    bus_.reset();
    xvfb_.reset();
  }

  // Starts Xvfb and a session bus (a test that needs no display skips this); why not, when one of
  // them is missing or did not start.
  std::optional<test_support::NotStarted> start_desktop() {
    xvfb_ = std::make_unique<test_support::XvfbServer>("1280x800x24");
    if (xvfb_->not_started()) return xvfb_->not_started();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    bus_ = std::make_unique<test_support::SessionBus>();
    if (bus_->not_started()) return bus_->not_started();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    return std::nullopt;
  }

  // A fake Core beside the shell, steered by `plan` (see fixtures/fake_core.py).
  void fake_core(nlohmann::json plan) {
    plan["pid_out"] = (root_ / "fake_core.pid").string();
    fs::copy_file(FAKE_CORE_SCRIPT, root_ / "bin" / "core");
    test_support::write_file(root_ / "bin" / "fake_core.json", plan.dump());
  }
  std::optional<pid_t> fake_core_pid() {
    auto file = root_ / "fake_core.pid";
    if (!fs::exists(file)) return std::nullopt;
    auto text = test_support::read_file(file);
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
  // The real core executable, under the brand's spelling of its name.
  void real_core() { fs::create_symlink(CORE_EXECUTABLE, root_ / "bin" / "Core"); }

  Child start_tevra(std::vector<std::string> args = {}) { return start_program(tevra_, std::move(args)); }
  // Core started on its own, as the README's first command does: its default folders (under the
  // test folder here), and beside it the shell this project builds.
  Child start_core_alone() { return start_program(CORE_EXECUTABLE, {}); }
  Child start_program(const fs::path& program, std::vector<std::string> args) {
    // The programs' standard streams go to a file of the test folder.
    int out = ::open((root_ / "streams.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    auto pid = platform::spawn_process(
        program, args, platform::SpawnOptions{.stdout_fd = out, .stderr_fd = out, .working_dir = root_});
    ::close(out);
    EXPECT_TRUE(pid.ok()) << pid.error();
    children_.push_back(Child{pid.ok() ? *pid : -1});
    return children_.back();
  }
  std::string streams() { return test_support::read_file(root_ / "streams.txt"); }
  Child& last() { return children_.back(); }

  int x_window(const std::string& action) {
    auto pid = platform::spawn_process(X_WINDOW_TOOL, {action, "TEVRA"}, platform::SpawnOptions{});
    if (!pid) return -1;
    Child tool{*pid};
    return tool.wait().value_or(-1);
  }

  // The window's size as the X server has it, e.g. "800x600"; "" when there is no such window.
  std::string window_size() {
    std::string out;
    if (FILE* tool = ::popen(fmt::format("'{}' size TEVRA", X_WINDOW_TOOL).c_str(), "r")) {
      char line[64];
      while (std::fgets(line, sizeof line, tool) != nullptr) out += line;
      ::pclose(tool);
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
  }

  fs::path log_dir() { return root_ / "state" / "com.tevra.desktop" / "logs"; }

  // The first line of /proc/<pid>/<file>, "" when the process is gone.
  static std::string proc_text(pid_t pid, const std::string& file) {
    auto path = fs::path("/proc") / std::to_string(pid) / file;
    if (!fs::exists(path)) return "";
    auto text = test_support::read_file(path);
    return text.substr(0, text.find('\n'));
  }
  struct ProcState {
    char state = 0;
    pid_t parent = 0;
  };
  // The state letter and parent of a process; nothing when it is gone.
  static std::optional<ProcState> proc_state(pid_t pid) {
    auto stat = proc_text(pid, "stat");
    auto close = stat.rfind(')');
    ProcState out;
    int ppid = 0;
    // "pid (comm) state ppid ..."
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &out.state, &ppid) != 2) {
      return std::nullopt;
    }
    out.parent = static_cast<pid_t>(ppid);
    return out;
  }
  static std::vector<pid_t> all_processes() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      auto id = entry.path().filename().string();
      if (id.find_first_not_of("0123456789") == std::string::npos) out.push_back(static_cast<pid_t>(std::stol(id)));
    }
    return out;
  }
  // The child of `parent` whose process name is `name`.
  static std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
    for (pid_t pid : all_processes()) {
      auto state = proc_state(pid);
      if (state && state->parent == parent && proc_text(pid, "comm") == name) return pid;
    }
    return std::nullopt;
  }
  // The running web process of the shell `shell`: its child, or a child of a helper between them
  // (a sandbox launcher).
  static std::optional<pid_t> web_process(pid_t shell) {
    for (pid_t pid : all_processes()) {
      auto state = proc_state(pid);
      if (!state || state->state == 'Z' || proc_text(pid, "comm") != "WebKitWebProces") continue;
      for (pid_t up = state->parent; up > 1;) {
        if (up == shell) return pid;
        auto above = proc_state(up);
        if (!above) break;
        up = above->parent;
      }
    }
    return std::nullopt;
  }
  // Kills the web process of `shell`'s page each time the page has started (the engine itself
  // gives up on a process that dies before it has reported in) until the shell shows its notice:
  // the first process and one for each of the three reloads. `before_last` runs before the last
  // kill; `earlier_starts` is how many page starts earlier shells logged.
  void kill_the_page_until_the_notice(const Child& shell, int earlier_starts,
                                      const std::function<void()>& before_last = {}) {
    int notices = count_logged("TEVRA.log", kNoticeShown);
    std::optional<pid_t> web;
    pid_t killed = -1;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(eventually([&] {
        return count_page_logged("frontend.start") > earlier_starts + i && (web = web_process(shell.pid)) &&
               *web != killed;
      })) << streams();
      if (i == 3 && before_last) {
        ASSERT_NO_FATAL_FAILURE(before_last());
      }
      ASSERT_EQ(::kill(*web, SIGKILL), 0);
      killed = *web;
    }
    ASSERT_TRUE(eventually([&] { return count_logged("TEVRA.log", kNoticeShown) > notices; }))
        << test_support::read_file(log_dir() / "TEVRA.log");
  }
  static constexpr const char* kNoticeShown = "[window] the page keeps ending; showing a notice in its place";

  fs::path app_json() { return root_ / "config" / "com.tevra.desktop" / "app.json"; }

  std::vector<nlohmann::json> records(const std::string& file) {
    std::vector<nlohmann::json> out;
    auto path = log_dir() / file;
    if (!fs::exists(path)) return out;
    auto text = test_support::read_file(path);
    size_t start = 0;
    while (start < text.size()) {
      auto lf = text.find('\n', start);
      if (lf == std::string::npos) break;
      auto line = nlohmann::json::parse(text.substr(start, lf - start), nullptr, false);
      if (!line.is_discarded()) out.push_back(std::move(line));
      start = lf + 1;
    }
    return out;
  }
  bool logged(const std::string& file, const nlohmann::json& message) { return count_logged(file, message) > 0; }
  int count_logged(const std::string& file, const nlohmann::json& message) {
    int count = 0;
    for (const auto& r : records(file)) count += r["message"] == message;
    return count;
  }
  bool page_logged(const std::string& msg, const std::optional<std::string>& state = std::nullopt) {
    return count_page_logged(msg, state) > 0;
  }
  int count_page_logged(const std::string& msg, const std::optional<std::string>& state = std::nullopt) {
    int count = 0;
    for (const auto& r : records("webview.log")) {
      const auto& m = r["message"];
      count += m.is_object() && m.value("msg", "") == msg && (!state || m["ctx"].value("state", "") == *state);
    }
    return count;
  }
  // The page's WebSocket reached this address.
  bool page_connected_to(const std::string& url) {
    for (const auto& r : records("webview.log")) {
      const auto& m = r["message"];
      if (m.is_object() && m.value("msg", "") == "connection.state" && m["ctx"].value("state", "") == "connected" &&
          m["ctx"].value("url", "") == url) {
        return true;
      }
    }
    return false;
  }
  // The WebSocket address of the Core answering the control socket, once one does.
  static std::optional<std::string> running_core() {
    std::optional<std::string> url;
    eventually([&] { return (url = tevra::core::running_core_address(3s)).has_value(); });
    return url;
  }
  // One line to Core's control socket and its one-line reply ("" when there is none).
  static std::string control_exchange(std::string_view line) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!platform::connect_loopback(fd.get(), tevra::core::kControlPort, 5s) ||
        !platform::set_socket_timeout(fd.get(), SO_RCVTIMEO, 30s) || !platform::send_all(fd.get(), line)) {
      return "";
    }
    auto reply = platform::read_line(fd.get(), 4096);
    return reply ? *reply : "";
  }
  // Still running: neither gone nor a zombie.
  static bool running(pid_t pid) {
    auto state = proc_state(pid);
    return state && state->state != 'Z';
  }

  // A Core under the sanitizers on a busy machine may take a while to answer; a Core that is gone
  // refuses at once.
  static bool core_answers() { return tevra::core::send_core_control(tevra::core::ControlCommand::Ping, 3s).ok(); }
  // Core still runs: it answers a ping within a patient bound (a busy moment is not a death).
  static bool core_alive() {
    return eventually([] { return core_answers(); });
  }

  test_support::TempDir dir_;
  fs::path root_ = dir_.path();
  fs::path tevra_ = root_ / "bin" / "tevra";
  std::vector<Child> children_;
  std::unique_ptr<test_support::XvfbServer> xvfb_;
  std::unique_ptr<test_support::SessionBus> bus_;
};

TEST_F(ShellBlackbox, EarlyPathsNeedNoDisplay) {
  fake_core({{"argv_out", (root_ / "argv.txt").string()}, {"lines", {"CORE_PORT=4321\n"}}, {"sleep", 30}});
  // Ending a running shell that is not there: nothing is logged and Core is not touched.
  EXPECT_EQ(start_tevra({"--core-shutdown-ui"}).wait(), 0);
  EXPECT_FALSE(fs::exists(log_dir() / "TEVRA.log"));
  EXPECT_FALSE(fs::exists(root_ / "argv.txt"));

  // Log-on start: Core started, the shell ends.
  EXPECT_EQ(start_tevra({"--autostart-silent", "--ws-port", "9"}).wait(), 0);
  EXPECT_TRUE(fs::exists(root_ / "argv.txt"));
  EXPECT_TRUE(logged("TEVRA.log", "[autostart] core started silently; exiting shell"));
  ASSERT_TRUE(fake_core_pid().has_value());
  EXPECT_EQ(::kill(*fake_core_pid(), 0), 0);  // Core keeps running on its own
  auto app = nlohmann::json::parse(test_support::read_file(app_json()));
  EXPECT_EQ(app["frontendPath"], tevra_.string());

  // The window path without a display is an error.
  EXPECT_EQ(start_tevra({"--ws-port", "1"}).wait(), 1);
  EXPECT_TRUE(logged("TEVRA.log", "[window] cannot open the window: no display"));
}

TEST_F(ShellBlackbox, CoreThatCannotStartIsAPanic) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=12a\n"}}, {"sleep", 30}});
  EXPECT_EQ(start_tevra().wait(), 1);
  bool found = false;
  for (const auto& r : records("TEVRA.log"))
    found |=
        r["message"] == "panic" && r["kv"]["panic"] == "Invalid port announced by core: invalid digit found in string";
  EXPECT_TRUE(found);
}

TEST_F(ShellBlackbox, RealCoreConnectsAndAskKeepsTheWindow) {
  REQUIRE_STARTED(start_desktop());
  real_core();
  start_tevra();
  ASSERT_TRUE(eventually([&] { return page_logged("connection.state", "connected"); })) << "no connection";
  EXPECT_TRUE(page_logged("frontend.start")) << "not the embedded front end";
  EXPECT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
  // The default behaviour asks the page; the window stays.
  ASSERT_EQ(x_window("close"), 0);
  ASSERT_TRUE(eventually([&] { return page_logged("windowClose.requested"); }));
  EXPECT_FALSE(last().poll().has_value());
  EXPECT_EQ(x_window("viewable"), 0);
  // Core's shutdown closes the GUI through a second start; Core itself is untouched by that.
  auto first = last();
  EXPECT_EQ(start_tevra({"--core-shutdown-ui"}).wait(), 0);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(core_alive());
}

TEST_F(ShellBlackbox, CloseToTrayLeavesCoreRunning) {
  REQUIRE_STARTED(start_desktop());
  fs::create_directories(app_json().parent_path());
  test_support::write_file(app_json(), R"({"minimizeToTray":true})");
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  start_tevra();
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
  ASSERT_EQ(x_window("close"), 0);
  EXPECT_EQ(last().wait(), 0);
  EXPECT_TRUE(core_alive());
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(app_json()))["windowCloseBehavior"], "close_to_tray");
}

TEST_F(ShellBlackbox, ExitAppStopsTheRealCore) {
  REQUIRE_STARTED(start_desktop());
  fs::create_directories(app_json().parent_path());
  test_support::write_file(app_json(), R"({"windowCloseBehavior":"exit_app"})");
  real_core();
  start_tevra();
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
  ASSERT_TRUE(core_alive());
  ASSERT_EQ(x_window("close"), 0);
  EXPECT_EQ(last().wait(), 0);
  // The shell waits only briefly for Core's answer (a slow one is logged); Core still goes.
  EXPECT_TRUE(eventually([] { return !core_answers(); }));
}

TEST_F(ShellBlackbox, ExitAppKillsACoreThatIgnoresShutdown) {
  REQUIRE_STARTED(start_desktop());
  fs::create_directories(app_json().parent_path());
  test_support::write_file(app_json(), R"({"windowCloseBehavior":"exit_app"})");
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "ignore"}}}});
  start_tevra();
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
  ASSERT_EQ(x_window("close"), 0);
  EXPECT_EQ(last().wait(), 0);
  EXPECT_TRUE(logged("TEVRA.log", "[core] failed to request shutdown on UI close"));
  ASSERT_TRUE(fake_core_pid().has_value());
  EXPECT_TRUE(eventually([&] { return ::kill(*fake_core_pid(), 0) != 0; }));
}

TEST_F(ShellBlackbox, SecondStartShowsTheWindow) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  start_tevra();
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
  ASSERT_EQ(x_window("iconify"), 0);
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 1; }));
  // The log-on entry firing again changes nothing; a plain start brings the window back.
  EXPECT_EQ(start_tevra({"--autostart-silent"}).wait(), 0);
  EXPECT_EQ(x_window("viewable"), 1);
  EXPECT_EQ(start_tevra().wait(), 0);
  EXPECT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
  EXPECT_FALSE(children_.front().poll().has_value());
}

// The undecorated window is resized by dragging its edges and corners, as a user would without a
// window manager's frame; a drag inside the page leaves the size alone.
TEST_F(ShellBlackbox, EdgesAndCornersResizeTheWindow) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  start_tevra();
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
  struct Case {
    const char* where;
    int x, y, dx, dy;  // press point (negative: from the right or bottom) and pointer movement
    int grow_w, grow_h;
  };
  const Case cases[] = {
      {"right edge", -2, 200, 60, 0, 60, 0},
      {"bottom edge", 200, -2, 0, 40, 0, 40},
      {"bottom-right corner", -4, -4, 30, 20, 30, 20},
      {"inside the page", 300, 250, 50, 50, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(window_size().c_str(), "%dx%d", &w, &h), 2);
    auto drag = platform::spawn_process(
        X_WINDOW_TOOL,
        {"drag", "TEVRA", std::to_string(c.x), std::to_string(c.y), std::to_string(c.dx), std::to_string(c.dy)},
        platform::SpawnOptions{});
    ASSERT_TRUE(drag.ok());
    ASSERT_EQ(Child{*drag}.wait(), 0);
    auto expected = fmt::format("{}x{}", w + c.grow_w, h + c.grow_h);
    EXPECT_TRUE(eventually([&] { return window_size() == expected; }))
        << "expected " << expected << ", got " << window_size();
  }
}

// The sanitizer build of the shell keeps the real front end loaded (the page's script engine runs
// beside the instrumented shell), both processes keep their names in ps and top, and the page's
// records carry the place in the script that wrote them.
TEST_F(ShellBlackbox, RealPageStaysLoadedUnderItsNamesWithSourcePlaces) {
  REQUIRE_STARTED(start_desktop());
  // With the accessibility bridge, as on a desktop: the web view's libraries then run code that
  // the sanitizer build of the shell must leave to them.
  ::unsetenv("NO_AT_BRIDGE");
  real_core();
  // Core started beforehand (as the log-on entry does), with time for a busy machine; the shell
  // attaches to it.
  auto started = tevra::core::spawn_core_or_attach({.config_dir = root_ / "config" / "com.tevra.desktop",
                                                    .core_log_dir = log_dir() / "core",
                                                    .handshake_timeout = 60s,
                                                    .exe_path = tevra_,
                                                    .brand_id = "tevra",
                                                    .brand_name = "TEVRA",
                                                    .core_binary_name = "Core"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(started->child.has_value());
  children_.push_back(Child{started->child->pid()});
  EXPECT_EQ(proc_text(started->child->pid(), "comm"), "Core");

  Child shell = start_tevra();
  ASSERT_TRUE(eventually([&] { return page_logged("connection.state", "connected"); }))
      << test_support::read_file(root_ / "streams.txt");
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(shell.poll().has_value()) << test_support::read_file(root_ / "streams.txt");
  EXPECT_EQ(test_support::read_file(root_ / "streams.txt").find("runtime error"), std::string::npos)
      << test_support::read_file(root_ / "streams.txt");
  EXPECT_TRUE(page_logged("frontend.start"));
  EXPECT_EQ(proc_text(shell.pid, "comm"), "tevra");

  bool placed = false;
  for (const auto& r : records("webview.log")) {
    auto target = r.value("target", "");
    // "webview:" and the function, file, line and column of the caller in the page's script.
    placed |= target.starts_with("webview:") && target.find("@tevra://localhost/") != std::string::npos &&
              std::isdigit(static_cast<unsigned char>(target.back()));
  }
  EXPECT_TRUE(placed) << test_support::read_file(log_dir() / "webview.log");
}

// A Core that dies under the shell is reaped at once (no zombie) and logged; the page sees it gone
// and the shell goes on.
TEST_F(ShellBlackbox, CoreKilledUnderTheShellIsReapedAndShownLost) {
  REQUIRE_STARTED(start_desktop());
  real_core();
  Child shell = start_tevra();
  ASSERT_TRUE(eventually([&] { return page_logged("connection.state", "connected"); })) << "no connection";
  auto core = child_named(shell.pid, "Core");
  ASSERT_TRUE(core.has_value());
  ASSERT_EQ(::kill(*core, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return logged("TEVRA.log", "[core] core exited while the shell runs"); }));
  EXPECT_TRUE(eventually([&] { return proc_text(*core, "stat").empty(); })) << proc_text(*core, "stat");
  EXPECT_TRUE(eventually([&] { return page_logged("connection.state", "disconnected"); }));
  EXPECT_FALSE(last().poll().has_value());
  EXPECT_EQ(x_window("viewable"), 0);
}

// Without its display the window cannot go on: the shell says why in its log and ends.
TEST_F(ShellBlackbox, TheDisplayGoingAwayEndsTheShellWithTheReasonLogged) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  Child shell = start_tevra();
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; })) << streams();
  xvfb_->stop();
  EXPECT_EQ(shell.wait(), 1) << streams();
  EXPECT_TRUE(logged("TEVRA.log", "[window] display connection lost; exiting")) << streams();
}

// The session bus going away takes only the hand-over to a second start with it: the shell says
// so and its window goes on serving.
TEST_F(ShellBlackbox, TheSessionBusGoingAwayLeavesTheWindowServing) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  Child shell = start_tevra();
  ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; })) << streams();
  bus_->stop();
  ASSERT_TRUE(eventually([&] {
    return logged("TEVRA.log", "[app] session bus connection lost; a second start no longer reaches this window");
  })) << streams();
  // The page still answers the window's close button.
  ASSERT_EQ(x_window("close"), 0);
  EXPECT_TRUE(eventually([&] { return page_logged("windowClose.requested"); })) << streams();
  EXPECT_FALSE(shell.poll().has_value()) << streams();
}

// Core started on its own opens the shell built beside it when asked (the tray's "Open UI" makes
// the same request), and its shutdown closes that shell again.
TEST_F(ShellBlackbox, CoreOnItsOwnOpensTheShellBesideItAndClosesItAtShutdown) {
  REQUIRE_STARTED(start_desktop());
  Child core = start_core_alone();
  auto url = running_core();
  ASSERT_TRUE(url.has_value()) << streams();
  EXPECT_EQ(control_exchange("{\"command\":\"open_ui\"}\n"), "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return page_connected_to(*url); })) << streams();
  EXPECT_EQ(x_window("viewable"), 0);
  auto shell = child_named(core.pid, "tevra");
  ASSERT_TRUE(shell.has_value());

  ASSERT_TRUE(tevra::core::request_core_shutdown(5s).ok());
  EXPECT_EQ(core.wait(), 0) << streams();
  EXPECT_TRUE(eventually([&] { return !running(*shell); })) << "the shell still runs";
  // The X server drops the window once it has seen the shell's connection close.
  EXPECT_TRUE(eventually([&] { return x_window("viewable") != 0; })) << "the window is still shown";
}

// A Core killed under the shell and started again listens on another port: the page reaches it
// without a click, and so does a page whose shell is started a second time.
TEST_F(ShellBlackbox, ThePageFollowsACoreStartedAgainOnAnotherPort) {
  REQUIRE_STARTED(start_desktop());
  real_core();
  Child shell = start_tevra();
  // Kills the running Core and starts another on its own; its address, which differs (a new
  // Core's port is chosen by the system).
  auto restart_core = [&](pid_t core) -> std::string {
    auto old_url = running_core().value_or("");
    EXPECT_EQ(::kill(core, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !running(core); }));
    start_core_alone();
    auto url = running_core().value_or("");
    EXPECT_NE(url, old_url);
    return url;
  };

  ASSERT_TRUE(eventually([&] { return page_logged("connection.state", "connected"); })) << streams();
  auto first = child_named(shell.pid, "Core");
  ASSERT_TRUE(first.has_value());
  auto second_url = restart_core(*first);
  EXPECT_TRUE(eventually([&] { return page_connected_to(second_url); })) << streams();

  auto third_url = restart_core(last().pid);
  EXPECT_EQ(start_tevra().wait(), 0);
  EXPECT_TRUE(eventually([&] { return page_connected_to(third_url); })) << streams();
  EXPECT_FALSE(shell.poll().has_value());
}

// Started for a given port, the shell never contacts Core's control socket, however often the
// page fails to reach that port: not for port 0, not for a port nothing listens on, not when a
// second start hands it another port.
TEST_F(ShellBlackbox, AGivenPortKeepsTheShellOffTheControlSocket) {
  REQUIRE_STARTED(start_desktop());
  // Listens where Core's control socket would; the connections the shell makes wait in its queue.
  common::UniqueFd control(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(tevra::core::kControlPort);
  ASSERT_EQ(::bind(control.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(control.get(), 64), 0);
  auto contacts = [&] {
    int count = 0;
    while (common::UniqueFd(::accept4(control.get(), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0) ++count;
    return count;
  };
  // The page's attempts at `url`: its first and then one every 2 s.
  auto attempts = [&](const std::string& url) {
    int count = 0;
    for (const auto& r : records("webview.log")) {
      const auto& m = r["message"];
      count += m.is_object() && m.value("msg", "") == "connection.state" &&
               m["ctx"].value("state", "") == "connecting" && m["ctx"].value("url", "") == url;
    }
    return count;
  };

  Child shell = start_tevra({"--ws-port", "0"});
  ASSERT_TRUE(eventually([&] { return attempts("ws://127.0.0.1:0") >= 2; })) << streams();
  EXPECT_EQ(start_tevra({"--ws-port", "4000"}).wait(), 0);
  ASSERT_TRUE(eventually([&] { return attempts("ws://127.0.0.1:4000") >= 2; })) << streams();
  EXPECT_EQ(contacts(), 0);
  EXPECT_FALSE(shell.poll().has_value());
}

// The engine reads some of its settings from the environment: the web process must run with the
// shell's, and a value the user set stays. Nothing else shows a setting that did not arrive.
TEST_F(ShellBlackbox, WebProcessRunsWithTheEnginesSettings) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  struct Case {
    const char* users;  // the user's value, if any
    std::vector<std::string> expected;
  };
  const Case cases[] = {{nullptr, {"WEBKIT_DISABLE_DMABUF_RENDERER=1"}}, {"0", {"WEBKIT_DISABLE_DMABUF_RENDERER=0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users != nullptr ? c.users : "no value of the user's");
    if (c.users != nullptr) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.users, 1);
    Child shell = start_tevra();
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    std::optional<pid_t> web;
    ASSERT_TRUE(eventually([&] { return (web = child_named(shell.pid, "WebKitWebProces")).has_value(); }))
        << test_support::read_file(root_ / "streams.txt");
    auto env_block = test_support::read_file(fs::path("/proc") / std::to_string(*web) / "environ");
    std::vector<std::string> settings;
    for (size_t start = 0; start < env_block.size();) {
      auto end = env_block.find('\0', start);
      if (end == std::string::npos) end = env_block.size();
      auto entry = env_block.substr(start, end - start);
      if (entry.starts_with("WEBKIT_") || entry.starts_with("JSC_")) settings.push_back(entry);
      start = end + 1;
    }
    std::sort(settings.begin(), settings.end());
    EXPECT_EQ(settings, c.expected);
    EXPECT_EQ(start_tevra({"--core-shutdown-ui"}).wait(), 0);
    EXPECT_TRUE(shell.wait().has_value());
  }
}

// The page's web process killed from outside: the shell says so in its log and loads the page
// again, which reaches Core as at start and answers the window's close request once more.
TEST_F(ShellBlackbox, AKilledWebProcessIsLoggedAndThePageComesBackToCore) {
  REQUIRE_STARTED(start_desktop());
  real_core();
  Child shell = start_tevra();
  ASSERT_TRUE(eventually([&] { return page_logged("connection.state", "connected"); })) << streams();
  auto web = web_process(shell.pid);
  ASSERT_TRUE(web.has_value());
  int connections = count_page_logged("connection.state", "connected");

  ASSERT_EQ(::kill(*web, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : records("TEVRA.log"))
      if (r["message"] == "[window] the page's web process ended" && r["kv"]["reason"] == "crashed") return true;
    return false;
  })) << test_support::read_file(log_dir() / "TEVRA.log");
  std::optional<pid_t> again;
  EXPECT_TRUE(eventually([&] { return (again = web_process(shell.pid)) && *again != *web; }));
  EXPECT_TRUE(eventually([&] { return count_page_logged("connection.state", "connected") > connections; }))
      << streams();
  EXPECT_EQ(count_page_logged("frontend.start"), 2);

  ASSERT_EQ(x_window("close"), 0);
  EXPECT_TRUE(eventually([&] { return page_logged("windowClose.requested"); }));
  EXPECT_FALSE(shell.poll().has_value());
  EXPECT_EQ(x_window("viewable"), 0);
}

// A web process that ends again after each reload: after a few reloads the shell stops, shows its
// own notice, and the window closes without the page's dialog; Core is left running.
TEST_F(ShellBlackbox, AWebProcessThatKeepsEndingLeavesANoticeThatCloses) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  Child shell = start_tevra();
  // The last page goes while the window is minimised: the notice must still be seen.
  ASSERT_NO_FATAL_FAILURE(kill_the_page_until_the_notice(shell, 0, [&] {
    ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; }));
    ASSERT_EQ(x_window("iconify"), 0);
    ASSERT_TRUE(eventually([&] { return x_window("viewable") == 1; }));
  }));
  EXPECT_EQ(count_logged("TEVRA.log", "[window] the page's web process ended"), 4);
  EXPECT_EQ(count_logged("TEVRA.log", "[window] loading the page again"), 3);
  EXPECT_TRUE(eventually([&] { return x_window("viewable") == 0; }));

  // The default behaviour would ask the page, which is gone.
  ASSERT_EQ(x_window("close"), 0);
  EXPECT_EQ(shell.wait(), 0);
  EXPECT_TRUE(logged("TEVRA.log", "[window] no page to ask; closing to the tray"));
  EXPECT_TRUE(core_alive());
}

// Another program destroys the window outright (as `xdotool windowclose` does) instead of asking
// it to close: the shell logs it and ends as a close to the tray would, whether the page runs or
// the notice shows, so the next start opens a window that works.
TEST_F(ShellBlackbox, AWindowDestroyedByAnotherProgramEndsTheShellAndTheNextStartOpensOne) {
  REQUIRE_STARTED(start_desktop());
  fake_core({{"lines", {"CORE_PORT=1\n"}}, {"control", {{"ws_port", 1}, {"shutdown", "exit"}}}});
  // Page starts logged before the one of the shell under test.
  int earlier_starts = 0;
  Child shell = start_tevra();
  int destroyed = 0;
  for (bool notice : {false, true}) {
    SCOPED_TRACE(notice ? "notice showing" : "page running");
    ASSERT_TRUE(eventually([&] { return count_page_logged("frontend.start") > earlier_starts; })) << streams();
    if (notice) {
      ASSERT_NO_FATAL_FAILURE(kill_the_page_until_the_notice(shell, earlier_starts));
    }
    ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; })) << streams();

    ASSERT_EQ(x_window("destroy"), 0);
    EXPECT_EQ(shell.wait(), 0) << streams();
    EXPECT_EQ(count_logged("TEVRA.log", "[window] the window was destroyed by another program; closing"), ++destroyed)
        << test_support::read_file(log_dir() / "TEVRA.log");
    EXPECT_TRUE(core_alive());

    // A new start (as the tray's Open UI makes one) is no hand-over to a shell without a window: it
    // shows a window whose page runs and answers the close button.
    earlier_starts = count_page_logged("frontend.start");
    int asked = count_page_logged("windowClose.requested");
    shell = start_tevra();
    ASSERT_TRUE(eventually([&] { return count_page_logged("frontend.start") > earlier_starts; })) << streams();
    ASSERT_TRUE(eventually([&] { return x_window("viewable") == 0; })) << streams();
    ASSERT_EQ(x_window("close"), 0);
    EXPECT_TRUE(eventually([&] { return count_page_logged("windowClose.requested") > asked; })) << streams();
    EXPECT_FALSE(shell.poll().has_value()) << streams();
  }
}

}  // namespace
