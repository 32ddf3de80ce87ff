// Starts the real core executable with temporary folders and talks to it over the control
// socket and the WebSocket API. Each test runs in a private network namespace (see netns.sh).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "blackbox/core_process.h"
#include "blackbox/headless_core_test.h"
#include "common/base64.h"
#include "plugin/import_package.h"
#include "runtime/control.h"
#include "support/child_state.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/zip_writer.h"
#include "tray/icon.h"

namespace blackbox {
namespace {

using test_support::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using runtime::control::ControlCommand;

// Sends raw bytes to the control socket and returns all it answers before closing.
std::string raw_control_exchange(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(runtime::control::kControlPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The descriptors above the standard streams that process `pid` holds without close-on-exec,
// as "<fd> -> <target>" lines; `sockets` counts the sockets among all it holds.
std::string inheritable_descriptors_now(pid_t pid, size_t& sockets) {
  std::string found;
  sockets = 0;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    const std::string name = entry.path().filename().string();
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) ++sockets;
    if (std::stoi(name) <= 2) continue;
    std::ifstream info(proc / "fdinfo" / name);
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;  // closed meanwhile
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) found += name + " -> " + target + "\n";
  }
  return found;
}

// The same, held for a while: the sanitizers' runtime probes memory through a pipe of its own that
// lives for microseconds without close-on-exec; a descriptor Core keeps is there on both looks.
std::string inheritable_descriptors(pid_t pid, size_t& sockets) {
  std::string first = inheritable_descriptors_now(pid, sockets);
  if (first.empty()) return first;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t ignored = 0;
  std::string second = inheritable_descriptors_now(pid, ignored);
  std::string held;
  std::istringstream lines(first);
  for (std::string line; std::getline(lines, line);) {
    if (("\n" + second).find("\n" + line + "\n") != std::string::npos) held += line + "\n";
  }
  return held;
}

class CoreBlackboxTest : public HeadlessCoreTest {
 protected:
  // Starts Core and reads its port line.
  std::unique_ptr<CoreProcess> start_core(uint16_t& port) {
    auto core = std::make_unique<CoreProcess>(folder_args());
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    auto parsed = line ? parse_port_line(*line) : std::nullopt;
    EXPECT_TRUE(parsed) << line.value_or("<none>");
    port = parsed.value_or(0);
    return core;
  }

  // A stand-in GUI running `script`, named by app.json's frontendPath so Core starts it.
  void use_gui(const std::string& script) {
    auto gui = dir_ / "gui";
    test_support::write_file(gui, script);
    fs::permissions(gui, fs::perms::owner_all);
    fs::create_directories(config_dir());
    test_support::write_file(config_dir() / "app.json", R"({"frontendPath":")" + gui.string() + R"("})");
  }

  void shutdown_and_expect_clean_exit(CoreProcess& core) {
    auto reply = runtime::control::send_request(ControlCommand::Shutdown, test_support::kHangGuard);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(core.wait_exit(), 0) << core.stderr_text();
  }
};

TEST_F(CoreBlackboxTest, AnOptionWithoutItsValueEndsWithCodeOne) {
  const std::vector<std::string> options = {"--config-dir", "--log-dir",    "--branding-config", "--tray-icon",
                                            "--brand-id",   "--brand-name", "--brand-exe"};
  // All at once: each ends before it binds anything, and a sanitized start is slow.
  std::vector<std::unique_ptr<CoreProcess>> cores;
  for (const auto& option : options)
    cores.push_back(std::make_unique<CoreProcess>(std::vector{"--disable-pause-mode"s, option}));
  for (size_t i = 0; i < options.size(); ++i) {
    auto& core = *cores[i];
    EXPECT_EQ(core.wait_exit(), 1) << options[i];
    EXPECT_EQ(core.stderr_text(), options[i] + " requires a value\n");
    EXPECT_EQ(core.stdout_text(), "");
  }
}

TEST_F(CoreBlackboxTest, AConfigFolderThatIsAFileEndsWithCodeOne) {
  test_support::write_file(dir_ / "file", "x");
  CoreProcess core({"--config-dir", (dir_ / "file").string(), "--log-dir", log_dir().string()});
  EXPECT_EQ(core.wait_exit(), 1);
  EXPECT_EQ(core.stdout_text(), "");
  const std::string expected = "Failed to create config dir '" + (dir_ / "file").string() + "': ";
  EXPECT_NE(core.stderr_text().find(expected), std::string::npos) << core.stderr_text();
}

TEST_F(CoreBlackboxTest, WithoutFolderOptionsTheXdgFoldersAreUsed) {
  // Each test runs in a process of its own, so changing the environment here is contained.
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir_ / "xdg-state").c_str(), 1);
  CoreProcess core({});
  auto line = core.read_stdout_line();
  ASSERT_TRUE(line && parse_port_line(*line)) << core.stderr_text();
  shutdown_and_expect_clean_exit(core);
  EXPECT_TRUE(fs::is_directory(dir_ / "xdg-config" / "TEVRA"));
  auto records = read_log((dir_ / "xdg-state" / "com.tevra.desktop" / "logs" / "core" / "core.log").string());
  EXPECT_TRUE(find_message(records, "[main] Config dir: " + (dir_ / "xdg-config" / "TEVRA").string()));
}

TEST_F(CoreBlackboxTest, ANormalStartAnnouncesOnePortLogsItsStepsAndShutsDownInOrder) {
  // A stand-in GUI, so the step that asks the GUI to close does not depend on what is built
  // beside Core.
  use_gui("#!/bin/sh\n");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  auto ping = runtime::control::ping(test_support::kHangGuard);
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, port);

  shutdown_and_expect_clean_exit(*core);
  EXPECT_EQ(core->stdout_text(), "CORE_PORT=" + std::to_string(port) + "\n");

  auto records = log();
  auto config_line = find_message(records, "[main] Config dir: " + config_dir().string());
  auto log_ready = find_message(records, "[main] Core log dir ready");
  auto listening = find_message(records, "[ws] Listening on 127.0.0.1:" + std::to_string(port));
  auto running = find_message(records, "[main] core running");
  auto requested = find_message(records, "[main] Shutdown requested");
  auto ui_shutdown = find_message(records, "[ui_launcher] UI process launched");
  auto last = find_message(records, "[main] Shutting down");
  ASSERT_TRUE(config_line && log_ready && listening && running && requested && ui_shutdown && last);
  EXPECT_EQ(records[*log_ready]["kv"]["log_dir"], log_dir().string());
  EXPECT_EQ(records[*running]["kv"]["ws_port"], port);
  EXPECT_EQ(records[*running]["target"], "Core");
  EXPECT_EQ(records[*ui_shutdown]["kv"]["args"], "--core-shutdown-ui");
  EXPECT_LT(*config_line, *listening);
  EXPECT_LT(*listening, *running);
  EXPECT_LT(*running, *requested);
  EXPECT_LT(*requested, *ui_shutdown);
  EXPECT_LT(*ui_shutdown, *last);
  EXPECT_TRUE(fs::is_directory(config_dir()));
}

// A Core killed while it wrote a settings file leaves the temporary file behind. The next Core
// removes those of its own files when it starts; a Core that finds another one running touches
// nothing, since the running one may be writing that very file.
TEST_F(CoreBlackboxTest, StaleTemporaryFilesGoAtStartButNotWhileAnotherCoreRuns) {
  const fs::path stale[] = {config_dir() / "core.json.tmp", config_dir() / "devices" / "Strip.json.tmp"};
  for (const auto& path : stale) test_support::write_file(path, "");
  test_support::write_file(config_dir() / "app.json.tmp", "{}");  // the GUI program's

  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(config_dir() / "app.json.tmp"));

  test_support::write_file(stale[0], "");
  CoreProcess second(folder_args());
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_TRUE(fs::exists(stale[0])) << "the second Core removed the running one's file";

  shutdown_and_expect_clean_exit(*core);
  size_t removed = 0;
  for (const auto& record : log()) {
    if (record["message"] == "[config] Removed a stale temporary file") {
      ++removed;
      EXPECT_TRUE(record["kv"]["path"] == stale[0].string() || record["kv"]["path"] == stale[1].string()) << record;
    }
  }
  EXPECT_EQ(removed, 2u);
}

// A large package folder that a killed Core left in the temporary folder is removed beside the
// start: Core listens and stops without waiting for it, and a later start finishes the removal.
TEST_F(CoreBlackboxTest, AStaleImportFolderNeitherHoldsUpTheStartNorAStop) {
  const fs::path tmp = dir_ / "tmp";
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path stale = tmp / (std::string(plugin::import_package::kSessionDirPrefix) +
                                std::to_string(std::numeric_limits<pid_t>::max()) + "-1700000000000-0-AbCdEf");
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 20; ++j) fs::create_directories(stale / std::to_string(i) / std::to_string(j));
  }
  uint16_t port = 0;
  auto first = start_core(port);
  ASSERT_NE(port, 0);
  shutdown_and_expect_clean_exit(*first);

  auto second = start_core(port);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(stale); }));
  EXPECT_TRUE(fs::exists(tmp)) << "only the session folder goes";
  shutdown_and_expect_clean_exit(*second);
  // The start that finished the removal says so; one that was stopped first removed nothing.
  uint64_t removed = 0;
  for (const auto& record : log()) {
    if (record.value("message", "") == "[plugins] Removed package import folders left by earlier runs") {
      removed += record["kv"].value("count", uint64_t{0});
    }
  }
  EXPECT_EQ(removed, 1u);
}

// A killed run can leave more run folders in the temporary folder than a process may have files
// open. The next Core, started with the usual limit of 1,024, removes them all at that start and
// serves meanwhile, and nothing of it runs short of descriptors. The log says in one line how many
// went: a line per folder would push the start's own lines out of core.log.
struct ManyLeftOverFolders {
  std::string what;
  std::string prefix;
  // The name after the prefix of the i-th folder of a run whose process `ended` has ended.
  std::string (*name)(pid_t ended, int i);
  std::vector<std::string> files;
  std::string removed_line;     // the start's one line, with the count
  std::string per_folder_line;  // what earlier versions said of each folder
};

void PrintTo(const ManyLeftOverFolders& folders, std::ostream* out) { *out << folders.what; }

class ManyLeftOverFoldersTest : public CoreBlackboxTest, public ::testing::WithParamInterface<ManyLeftOverFolders> {
 protected:
  // How many entries in `folder` start with `prefix`.
  static size_t named(const fs::path& folder, const std::string& prefix) {
    size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      count += it->path().filename().string().starts_with(prefix) ? 1 : 0;
    }
    return count;
  }
};

TEST_P(ManyLeftOverFoldersTest, AllGoAtTheNextStartUnderTheUsualDescriptorLimit) {
  const auto& folders = GetParam();
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const fs::path tmp = dir_ / "tmp";
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  constexpr int kFolders = 1100;
  for (int i = 0; i < kFolders; ++i) {
    for (const auto& file : folders.files) {
      test_support::write_file(tmp / (folders.prefix + folders.name(ended, i)) / file, "x");
    }
  }
  ASSERT_EQ(named(tmp, folders.prefix), static_cast<size_t>(kFolders));

  CoreProcess core(folder_args(), {"prlimit", "--nofile=1024:", "--"});
  auto line = core.read_stdout_line();
  auto port = line ? parse_port_line(*line) : std::nullopt;
  ASSERT_TRUE(port) << core.stderr_text();
  auto ping = runtime::control::ping(test_support::kHangGuard);
  EXPECT_TRUE(ping) << ping.error();
  test_support::WsClient client;
  auto connected = client.connect(*port);
  EXPECT_TRUE(connected) << connected.error();
  if (connected) {
    EXPECT_TRUE(call(client, "get_devices").is_array());
  }

  EXPECT_TRUE(test_support::eventually([&] { return named(tmp, folders.prefix) == 0; }))
      << named(tmp, folders.prefix) << " of " << kFolders << " left";
  EXPECT_TRUE(threads_become(core.pid(), "core-stale-dirs", 0));
  shutdown_and_expect_clean_exit(core);
  size_t short_of_descriptors = 0;
  for (const auto& record : log()) {
    if (record.dump().find("Too many open files") == std::string::npos) continue;
    if (++short_of_descriptors <= 5) ADD_FAILURE() << record.dump();
  }
  EXPECT_EQ(short_of_descriptors, 0u);
  EXPECT_EQ(core.stderr_text().find("Too many open files"), std::string::npos);

  const auto records = log();
  std::vector<nlohmann::json> removed;
  size_t per_folder = 0;
  for (const auto& record : records) {
    const std::string message = record.value("message", "");
    if (message == folders.removed_line) removed.push_back(record);
    per_folder += message == folders.per_folder_line ? 1 : 0;
  }
  ASSERT_EQ(removed.size(), 1u) << "one line for the start";
  EXPECT_EQ(removed[0]["level"], "INFO") << removed[0].dump();
  EXPECT_EQ(removed[0]["kv"]["count"], kFolders) << removed[0].dump();
  EXPECT_EQ(per_folder, 0u);
  EXPECT_LT(records.size(), static_cast<size_t>(kFolders)) << "the log has a line per folder";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManyLeftOverFoldersTest,
    ::testing::Values(ManyLeftOverFolders{"ImportFolders",
                                          std::string(plugin::import_package::kSessionDirPrefix),
                                          [](pid_t ended, int i) {
                                            return fmt::format("{}-1-1700000000000-{}-R{:05}", ended, i, i);
                                          },
                                          {"strip/manifest.json", "strip/init.lua", "strip/icon.png"},
                                          "[plugins] Removed package import folders left by earlier runs",
                                          "[plugins] Removing a package import folder left by an earlier run"},
                      // As versions that named no owner made them: only the icons inside tell them.
                      ManyLeftOverFolders{"OldFormTrayFolders",
                                          std::string(tray::kIconFolderPrefix),
                                          [](pid_t, int i) { return fmt::format("T{:05}", i); },
                                          {"tray-icon-0.png", "tray-icon-1.png"},
                                          "[tray] Removed tray folders left by earlier runs",
                                          "[tray] Removed a tray folder left by an earlier run"}),
    [](const auto& info) { return info.param.what; });

// Two Cores that share the temporary folder but not a pid namespace (one runs in a container or
// a sandbox): the process ids in each one's folder names mean nothing to the other. The one that
// starts second removes a killed run's import folder, yet never the first one's open import.
class ImportAcrossPidNamespacesTest : public CoreBlackboxTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Words that start a program in a pid namespace of its own, with a private /proc.
  static std::vector<std::string> in_own_pid_namespace(bool own_network) {
    std::vector<std::string> words = {"unshare", own_network ? "-rpfn" : "-rpf", "--kill-child", "--mount-proc"};
    if (own_network) words.insert(words.end(), {"sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
    return words;
  }
  // The second Core never meets the first: its own network, so it does not find the first one's
  // control socket and end.
  static std::vector<std::string> own_network_only() {
    return {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
  }
  // The process that `launcher` started in a pid namespace of its own.
  static pid_t only_child(pid_t launcher) {
    pid_t child = 0;
    test_support::eventually([&] {
      std::ifstream children(fmt::format("/proc/{}/task/{}/children", launcher, launcher));
      return static_cast<bool>(children >> child);
    });
    return child;
  }
};

TEST_P(ImportAcrossPidNamespacesTest, ACoreStartingElsewhereLeavesTheOtherCoresImportOpen) {
  if (::system("unshare -rpf --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this system gives no pid namespaces to an unprivileged user";
  }
  const bool first_contained = GetParam();
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path killed_runs_folder =
      tmp / fmt::format("{}{}-1-1700000000000-0-AbCdEf", plugin::import_package::kSessionDirPrefix,
                        std::numeric_limits<pid_t>::max());
  test_support::write_file(killed_runs_folder / "strip" / "manifest.json", "{}");

  CoreProcess first(folder_args(), first_contained ? in_own_pid_namespace(false) : std::vector<std::string>{});
  auto line = first.read_stdout_line();
  auto port = line ? parse_port_line(*line) : std::nullopt;
  ASSERT_TRUE(port) << first.stderr_text();
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(*port));
  const fs::path source = fs::path(TEST_PLUGINS_DIR) / "serial_strip";
  const std::string package =
      test_support::make_zip({{"strip/manifest.json", test_support::read_file(source / "manifest.json")},
                              {"strip/init.lua", test_support::read_file(source / "init.lua")}});
  auto session = call(client, "import_plugin_package",
                      {{"fileName", "strip.corplugin"}, {"data", common::base64::encode(package)}});
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();

  test_support::TempDir other;
  CoreProcess second({"--config-dir", (other / "config").string(), "--log-dir", (other / "logs").string()},
                     first_contained ? own_network_only() : in_own_pid_namespace(true));
  ASSERT_TRUE(second.read_stdout_line()) << second.stderr_text();
  // The removal runs beside the start; once its thread has ended, all it would remove is gone.
  const pid_t second_core = first_contained ? second.pid() : only_child(second.pid());
  ASSERT_GT(second_core, 0);
  EXPECT_TRUE(threads_become(second_core, "core-stale-dirs", 0));
  EXPECT_FALSE(fs::exists(killed_runs_folder)) << "a killed run's folder stays";
  ASSERT_TRUE(test_support::eventually([&] { return catches_signal(second_core, SIGTERM); }));
  ::kill(second_core, SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();

  auto installed =
      call(client, "install_plugins", {{"sessionId", session["sessionId"]}, {"pluginIds", {"test.serial_strip"}}});
  EXPECT_EQ(installed, nlohmann::json::array({"test.serial_strip"})) << installed.dump();
  shutdown_and_expect_clean_exit(first);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportAcrossPidNamespacesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FirstContained" : "SecondContained"; });

TEST_F(CoreBlackboxTest, ASecondInstancePrintsTheFirstOnesPortAndEndsWithCodeZero) {
  uint16_t port = 0;
  auto first = start_core(port);
  ASSERT_NE(port, 0);

  test_support::TempDir other;
  CoreProcess second({"--config-dir", (other / "config").string(), "--log-dir", (other / "logs").string()});
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_EQ(second.stdout_text(), "CORE_PORT=" + std::to_string(port) + "\n");
  EXPECT_FALSE(find_message(read_log((other / "logs" / "core.log").string()), "[main] core running"))
      << "the second instance starts nothing";

  shutdown_and_expect_clean_exit(*first);
}

TEST_F(CoreBlackboxTest, OpenUiStartsTheGuiWithThePortAndShutdownAsksItToClose) {
  auto record = dir_ / "gui-calls";
  use_gui("#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");

  uint16_t port = 0;
  auto core = start_core(port);
  auto reply = runtime::control::send_request(ControlCommand::OpenUi, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(runtime::control::serialize_response(*reply), R"({"ok":true})");
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(record); })) << "the GUI was not started";

  shutdown_and_expect_clean_exit(*core);
  test_support::eventually(
      [&] { return test_support::read_file(record).find("--core-shutdown-ui") != std::string::npos; });
  EXPECT_EQ(test_support::read_file(record), "--ws-port " + std::to_string(port) + "\n--core-shutdown-ui\n");
  auto launched = find_message(log(), "[ui_launcher] UI process launched");
  ASSERT_TRUE(launched);
  EXPECT_EQ(log()[*launched]["kv"]["args"], "--ws-port " + std::to_string(port));
}

// Core never waits for the GUIs it starts, yet each one is collected as soon as it ends: none is
// left a zombie, the last one included.
TEST_F(CoreBlackboxTest, EveryGuiThatEndsIsReapedAtOnce) {
  use_gui("#!/bin/sh\n");

  uint16_t port = 0;
  auto core = start_core(port);
  for (int i = 0; i < 3; ++i) {
    auto reply = runtime::control::send_request(ControlCommand::OpenUi, test_support::kHangGuard);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->ok);
  }
  std::vector<pid_t> guis;
  ASSERT_TRUE(test_support::eventually([&] {
    guis.clear();
    for (const auto& record : log()) {
      if (record.value("message", "") == "[ui_launcher] UI process launched") {
        guis.push_back(record["kv"]["ui_pid"].get<pid_t>());
      }
    }
    return guis.size() == 3;
  }));
  for (pid_t pid : guis) {
    EXPECT_TRUE(test_support::eventually([&] { return test_support::child_state(pid, core->pid()) == 0; }))
        << "GUI " << pid << " is still Core's child in state " << test_support::child_state(pid, core->pid());
  }
  shutdown_and_expect_clean_exit(*core);
}

TEST_F(CoreBlackboxTest, NeitherCoresDescriptorsNorAnIgnoredSigpipeReachTheGui) {
  // Each start of the GUI reports to a file named after its first argument.
  auto report = [&](std::string_view first_arg) { return dir_ / ("gui-report" + std::string(first_arg)); };
  use_gui("#!/bin/sh\nexec '" CHILD_REPORT_EXECUTABLE "' '" + report("").string() + "'\"$1\"\n");

  uint16_t port = 0;
  auto core = start_core(port);
  // A client connected while the GUI starts: a GUI holding its socket would keep it open.
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port));
  size_t sockets = 0;
  EXPECT_EQ(inheritable_descriptors(core->pid(), sockets), "");
  EXPECT_GE(sockets, 3u) << "the two listeners and the client's connection";

  auto reply = runtime::control::send_request(ControlCommand::OpenUi, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ok);
  auto wait_for = [](const fs::path& file) {
    test_support::eventually([&] { return fs::exists(file); });
    return fs::exists(file) ? test_support::read_file(file) : std::string("<no report>");
  };
  EXPECT_EQ(wait_for(report("--ws-port")), "fds: 0 1 2\nsigpipe: default\n");

  client.close();
  shutdown_and_expect_clean_exit(*core);
  EXPECT_EQ(wait_for(report("--core-shutdown-ui")), "fds: 0 1 2\nsigpipe: default\n");
}

TEST_F(CoreBlackboxTest, AStandardErrorWithoutReaderEndsNeitherCoreNorItsLog) {
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  core->close_stderr_reader();
  // Each refused request logs a warning, echoed to the closed pipe first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw_control_exchange("{}\n"), "");
  auto ping = runtime::control::ping(test_support::kHangGuard);
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, port);

  shutdown_and_expect_clean_exit(*core);
  auto records = log();
  EXPECT_EQ(
      std::count_if(records.begin(), records.end(),
                    [](const nlohmann::json& r) { return r.value("message", "") == "[control] connection failed"; }),
      3);
  EXPECT_TRUE(find_message(records, "[main] Shutting down"));
}

TEST_F(CoreBlackboxTest, RefusedAndMalformedRequestsGetNoReplyAndCoreKeepsServing) {
  uint16_t port = 0;
  auto core = start_core(port);
  const std::string oversized(runtime::control::kMaxRequestBytes + 1, 'x');
  for (const std::string& request :
       {std::string("{\"command\":\"reboot\"}\n"), std::string("{}\n"), std::string("\xff\xfe\n"), oversized}) {
    EXPECT_EQ(raw_control_exchange(request), "") << request.substr(0, 30);
  }
  // Framing: white space and CR LF around the request, extra members, and a second line ignored.
  EXPECT_EQ(raw_control_exchange(" {\"command\":\"ping\",\"x\":1} \r\n{\"command\":\"shutdown\"}\n"),
            "{\"ok\":true,\"wsPort\":" + std::to_string(port) + "}\n");
  auto still = runtime::control::ping(test_support::kHangGuard);
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(*still, port);

  shutdown_and_expect_clean_exit(*core);
  auto records = log();
  size_t warnings = 0;
  for (const auto& r : records) {
    if (r.value("message", "") != "[control] connection failed") continue;
    ++warnings;
    EXPECT_EQ(r["target"], "core_lib::runtime::control");
    EXPECT_EQ(r["kv"]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  }
  EXPECT_EQ(warnings, 4u);
  auto invalid = std::find_if(records.begin(), records.end(), [](const nlohmann::json& r) {
    return r.value("message", "") == "[control] connection failed" &&
           r["kv"]["err"].get<std::string>().rfind("Invalid control request: unknown variant `reboot`", 0) == 0;
  });
  EXPECT_NE(invalid, records.end());
}

TEST_F(CoreBlackboxTest, InterruptAndTerminateBothShutDownInOrder) {
  // Each signal is logged as what it is.
  const std::pair<int, const char*> signals[] = {{SIGINT, "[main] Ctrl+C received"},
                                                 {SIGTERM, "[main] SIGTERM received"}};
  for (const auto& [sig, line] : signals) {
    uint16_t port = 0;
    auto core = start_core(port);
    ASSERT_TRUE(runtime::control::ping(test_support::kHangGuard)) << "the control socket is up";
    // The main loop takes the signal over when it starts; a signal sent before would end Core
    // the default way.
    ASSERT_TRUE(test_support::eventually([&] { return catches_signal(core->pid(), sig); }))
        << "the main loop never took the signal over";
    core->signal(sig);
    EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
    auto records = log();
    auto received = find_message(records, line);
    ASSERT_TRUE(received) << sig;
    EXPECT_EQ(records[*received]["level"], "INFO");
    EXPECT_EQ(find_message(records, sig == SIGINT ? "[main] SIGTERM received" : "[main] Ctrl+C received"),
              std::nullopt);
    EXPECT_TRUE(find_message(records, "[main] Shutting down", *received));
    fs::remove_all(log_dir());
  }
}

TEST_F(CoreBlackboxTest, ClientsSeeTheStartupStatusComplete) {
  uint16_t port = 0;
  auto core = start_core(port);
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port));
  nlohmann::json result;
  for (const auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
       std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(client.send_text(R"({"jsonrpc":"2.0","id":1,"method":"get_startup_status"})"));
    auto message = client.read_reply();
    ASSERT_TRUE(message);
    result = (*message)["result"];
    if (result["extensions"]["state"] == "complete") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(result, nlohmann::json::parse(R"({"plugins":{"state":"complete"},"deviceDiscovery":{"state":"complete"},
                                              "extensions":{"state":"complete"}})"));
  client.close();
  shutdown_and_expect_clean_exit(*core);
  EXPECT_TRUE(fs::is_directory(config_dir() / "plugins"));
}

TEST_F(CoreBlackboxTest, WithoutDisplayAndSessionBusCoreServesOnAndDescribesTheHost) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok());
  ASSERT_TRUE(client.send_text(R"({"id":1,"method":"get_system_info"})").ok());
  // Events (devices-changed, start-up status) may come before the reply.
  auto reply = client.read_reply().value_or(nullptr);
  ASSERT_TRUE(reply.is_object() && reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["os"]["platform"], "Linux");
  EXPECT_TRUE(reply["result"]["gpu"].is_array());
  shutdown_and_expect_clean_exit(*core);

  auto records = log();
  auto focus = find_message(records, "[system_state] Failed to install foreground watcher");
  // The media watcher waits for the bus: no failure.
  auto media = find_message(records, "[media] Session bus not available yet; waiting for it");
  ASSERT_TRUE(focus && media);
  EXPECT_EQ(records[*focus]["level"], "WARN");
  EXPECT_EQ(records[*media]["level"], "WARN");
  EXPECT_FALSE(find_message(records, "[media] Watcher thread failed to initialize"));
  EXPECT_FALSE(records[*media]["kv"]["err"].get<std::string>().empty());
  EXPECT_TRUE(find_message(records, "[system_info] collected"));
}

}  // namespace
}  // namespace blackbox
