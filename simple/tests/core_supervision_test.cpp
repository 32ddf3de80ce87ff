#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/core_control.h"
#include "lib/core_process.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/fake_control.h"
#include "support/temp_dir.h"

namespace tevra::core {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// ---- control replies -------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::string reply;
  bool ok;            // the call gives a reply
  std::string error;  // otherwise its error starts with this
};

class ControlReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ControlReplyTable, ReadsOneReplyLine) {
  tevra_test::FakeControl fake(GetParam().reply);
  auto reply = send_core_control(ControlCommand::Ping, test_support::kHangGuard, fake.port());
  ASSERT_EQ(reply.ok(), GetParam().ok) << (reply.ok() ? "" : reply.error());
  if (!reply.ok()) {
    EXPECT_TRUE(reply.error().starts_with(GetParam().error)) << reply.error();
  }
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"{\"command\":\"ping\"}\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlReplyTable,
    ::testing::Values(
        ReplyCase{"ok_with_port", "{\"ok\":true,\"wsPort\":4000}\n", true, ""},
        ReplyCase{"not_ok", "{\"ok\":false}\n", true, ""},
        ReplyCase{"spaces_and_no_line_feed", "  {\"ok\":true,\"extra\":[1]}  ", true, ""},
        ReplyCase{"repeated_key", "{\"ok\":true,\"ok\":true}\n", false, "Failed to parse control response: "},
        ReplyCase{"trailing_text", "{\"ok\":true} x\n", false, "Failed to parse control response: "},
        ReplyCase{"missing_ok", "{\"wsPort\":1}\n", false, "Failed to parse control response: "},
        ReplyCase{"port_out_of_range", "{\"ok\":true,\"wsPort\":70000}\n", false, "Failed to parse control response: "},
        ReplyCase{"none", "", false, "Core control socket closed without response"},
        ReplyCase{"longer_than_core_allows", std::string(70 * 1024, ' ') + "{\"ok\":true}\n", false,
                  "Failed to read control response: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlReply, ALineAtTheCapIsStillRead) {
  std::string body = "{\"ok\":true}\n";
  tevra_test::FakeControl fake(std::string(kMaxReplyBytes - body.size(), ' ') + body);
  auto reply = send_core_control(ControlCommand::Ping, test_support::kHangGuard, fake.port());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->ok);
}

TEST(ControlReply, ShutdownOutcomes) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{{"{\"ok\":false}\n", "core shutdown failed"},
                                         {"{\"ok\":false,\"message\":\"busy\"}\n", "busy"},
                                         {"{\"ok\":true,\"message\":\"whatever\"}\n", std::nullopt}}) {
    tevra_test::FakeControl fake(c.reply);
    auto done = request_core_shutdown(test_support::kHangGuard, fake.port());
    EXPECT_EQ(fake.requests(), std::vector<std::string>{"{\"command\":\"shutdown\"}\n"});
    if (c.error) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done.ok()) << done.error();
    }
  }
}

TEST(ControlReply, NobodyListeningIsAConnectError) {
  uint16_t port = 0;
  { port = tevra_test::FakeControl("").port(); }  // a port that was free a moment ago
  auto reply = send_core_control(ControlCommand::Ping, 500ms, port);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with("Failed to connect core control socket: ")) << reply.error();
}

// ---- the stdout handshake --------------------------------------------------------------------

common::Result<std::string> handshake_of(const std::string& output) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < output.size()) {
      ssize_t n = ::write(fds[1], output.data() + done, output.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto result = read_core_handshake(fds[0]);
  ::close(fds[0]);
  writer.join();
  return result;
}

TEST(Handshake, Table) {
  struct Case {
    std::string output;
    std::string expected;  // address or error
  };
  for (const auto& c : std::vector<Case>{
           {"CORE_PORT=4000\n", "ws://127.0.0.1:4000"},
           {"starting\ncore_port=1\nCORE_PORT =2\nCORE_PORT=4001\n", "ws://127.0.0.1:4001"},
           {" CORE_PORT=+4000\r\n", "ws://127.0.0.1:4000"},
           {"CORE_PORT=4002", "ws://127.0.0.1:4002"},
           {"CORE_PORT=\n", "Invalid port announced by core: cannot parse integer from empty string"},
           {"CORE_PORT=70000\n", "Invalid port announced by core: number too large to fit in target type"},
           {"CORE_PORT=12a\n", "Invalid port announced by core: invalid digit found in string"},
           {"", "core exited before reporting handshake data"},
           {"hello\nworld\n", "core exited before reporting handshake data"},
           {std::string(20000, 'x') + "\nCORE_PORT=5\n", "ws://127.0.0.1:5"}}) {
    auto r = handshake_of(c.output);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected) << c.output.substr(0, 40);
  }
}

// ---- finding Core's file ---------------------------------------------------------------------

TEST(FindCore, ExactNameFirstThenAsciiCaseBlind) {
  TempDir dir;
  test_support::write_file(dir / "core", "");
  EXPECT_EQ(find_core_binary(dir.path(), "Core"), dir / "core");
  EXPECT_EQ(find_core_binary(dir.path(), "Core.EXE"), dir / "core");
  EXPECT_EQ(find_core_binary(dir.path(), "core.exe"), dir / "core");
  test_support::write_file(dir / "Core", "");
  EXPECT_EQ(find_core_binary(dir.path(), "Core"), dir / "Core");
  EXPECT_EQ(find_core_binary(dir.path(), "CORE"), dir / "Core");  // first in byte order
  EXPECT_FALSE(find_core_binary(dir.path(), "Kore").has_value());
  EXPECT_EQ(expected_core_path(dir.path(), "Kore.exe"), dir / "Kore");
}

// ---- starting a fake Core ---------------------------------------------------------------------

class FakeCoreStart : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::capture_log().take_entries();
    std::filesystem::copy_file(FAKE_CORE_SCRIPT, dir_ / "core");
    std::filesystem::permissions(dir_ / "core", std::filesystem::perms::owner_all);
    // Nothing answers the ping on this port.
    idle_port_ = tevra_test::FakeControl("").port();
  }

  void plan(const nlohmann::json& plan) { test_support::write_file(dir_ / "fake_core.json", plan.dump()); }

  LaunchSettings settings(std::chrono::milliseconds timeout = 60s) {
    return LaunchSettings{.config_dir = dir_ / "config dir",
                          .core_log_dir = dir_ / "logs" / "core",
                          .handshake_timeout = timeout,
                          .ping_timeout = 300ms,
                          .control_port = idle_port_,
                          .exe_path = dir_ / "tevra",
                          .brand_id = "tevra",
                          .brand_name = "TEVRA",
                          .core_binary_name = "Core"};
  }

  // Whether the process is gone (reaped or never ours).
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : test_support::capture_log().take_entries())
      if (e.target.starts_with("tevra")) out.push_back(e.message);
    return out;
  }

  TempDir dir_;
  uint16_t idle_port_ = 0;
};

TEST_F(FakeCoreStart, PassesTheExactArgumentsAndSkipsEarlierLines) {
  plan({{"argv_out", (dir_ / "argv.txt").string()},
        {"lines", {"warming up\n", "CORE_PORT is coming\n", " CORE_PORT=+4000\r\n"}},
        {"sleep", 30}});
  auto started = spawn_core_or_attach(settings());
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->ws_url, "ws://127.0.0.1:4000");
  ASSERT_TRUE(started->child.has_value());
  auto argv = test_support::read_file(dir_ / "argv.txt");
  EXPECT_EQ(argv,
            fmt::format("--config-dir\n{}\n--log-dir\n{}\n--bundled-plugins-only\n--disable-pause-mode\n"
                        "--brand-exe\n{}\n--brand-id\ntevra\n--brand-name\nTEVRA\n",
                        (dir_ / "config dir").string(), (dir_ / "logs" / "core").string(), (dir_ / "tevra").string()));
  EXPECT_EQ(messages(), (std::vector<std::string>{"[core] Spawning core", "[core] core started"}));
  terminate_core_child(*started->child);
  EXPECT_TRUE(gone(started->child->pid()));
}

TEST_F(FakeCoreStart, BadPortsStopCore) {
  struct Case {
    std::string line;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"CORE_PORT=\n", "Invalid port announced by core: cannot parse integer from empty string"},
           {"CORE_PORT=70000\n", "Invalid port announced by core: number too large to fit in target type"},
           {"CORE_PORT=12a\n", "Invalid port announced by core: invalid digit found in string"}}) {
    auto pid_file = dir_ / "argv.txt";
    plan({{"argv_out", pid_file.string()}, {"lines", {c.line}}, {"sleep", 30}});
    auto started = spawn_core_or_attach(settings());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
  }
  // Every fake Core was killed and reaped: none is left as our child.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(FakeCoreStart, EarlyExitFailsWithoutWaitingForTheTimeOut) {
  plan({{"lines", {"bye\n"}}});
  // A time-out far longer than any test may take: only the end of output can end this wait.
  auto started = spawn_core_or_attach(settings(std::chrono::hours(1)));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "core exited before reporting handshake data");
}

TEST_F(FakeCoreStart, TimeOutTextAndCoreStopped) {
  plan({{"lines", {"thinking\n"}}, {"sleep", 30}});
  auto started = spawn_core_or_attach(settings(250ms));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Timed out waiting for core handshake (CORE_PORT) after 250ms");
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(FakeCoreStart, MissingCoreNamesThePath) {
  std::filesystem::remove(dir_ / "core");
  auto started = spawn_core_or_attach(settings());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), fmt::format("core not found at {}", (dir_ / "Core").string()));
  EXPECT_TRUE(messages().empty());
}

TEST_F(FakeCoreStart, ARunningCoreIsAttachedWithoutStartingOne) {
  plan({{"argv_out", (dir_ / "argv.txt").string()}, {"lines", {"CORE_PORT=1\n"}}});
  tevra_test::FakeControl running("{\"ok\":true,\"wsPort\":4567}\n");
  auto s = settings();
  s.control_port = running.port();
  auto started = spawn_core_or_attach(s);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->ws_url, "ws://127.0.0.1:4567");
  EXPECT_FALSE(started->child.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "argv.txt"));
  EXPECT_EQ(messages(), std::vector<std::string>{"[core] attached to existing core"});
}

TEST_F(FakeCoreStart, APingWithoutPortStartsCoreSilently) {
  plan({{"lines", {"CORE_PORT=7\n"}}, {"sleep", 30}});
  for (const char* reply : {"{\"ok\":true}\n", "{\"ok\":false,\"wsPort\":5}\n", "garbage\n"}) {
    tevra_test::FakeControl running(reply);
    auto s = settings();
    s.control_port = running.port();
    auto started = spawn_core_or_attach(s);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->ws_url, "ws://127.0.0.1:7");
    ASSERT_TRUE(started->child.has_value());
    terminate_core_child(*started->child);
    EXPECT_EQ(messages(), (std::vector<std::string>{"[core] Spawning core", "[core] core started"})) << reply;
  }
}

TEST(CoreProcessRecord, TakeLeavesItEmpty) {
  CoreProcess process;
  EXPECT_FALSE(process.take_child().has_value());
  process.set_child(CoreChild(12345));
  auto child = process.take_child();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->pid(), 12345);
  EXPECT_FALSE(process.take_child().has_value());
}

// A child that ended is reaped once, by the record, which then holds nothing; a running one is left.
TEST(CoreProcessRecord, ReapsAnEndedChildAndForgetsIt) {
  struct Case {
    const char* script;
    int signal;  // sent by the test after the start, 0 for none
    std::string ended;
  };
  for (const Case& c : {Case{"exit 3", 0, "exit code 3"}, Case{"sleep 30", SIGKILL, "signal 9"}}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", c.script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    CoreProcess process;
    process.set_child(CoreChild(pid));
    EXPECT_EQ(process.child_pid(), pid);
    if (c.signal != 0) {
      EXPECT_FALSE(process.reap_if_exited().has_value()) << "still running";
      ::kill(pid, c.signal);
    }
    std::optional<std::string> ended;
    test_support::eventually([&] { return (ended = process.reap_if_exited()).has_value(); });
    EXPECT_EQ(ended, c.ended) << c.script;
    EXPECT_FALSE(process.child_pid().has_value());
    EXPECT_FALSE(process.reap_if_exited().has_value());
    // Reaped: nothing is left to wait for, not even a zombie.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace tevra::core
