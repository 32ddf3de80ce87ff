// Child processes of extensions: /bin/sh and sleep as the children.

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "extension/api_fixture.h"
#include "extension/host.h"
#include "support/hang_guard.h"
#include "support/temp_dir.h"

namespace extension_test {
namespace {

// Waits (at most the hang guard) until the file exists and holds a whole line; its text.
std::string wait_for_file(const std::filesystem::path& path) {
  auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (std::chrono::steady_clock::now() < until) {
    if (auto text = common::read_text_file(path); text && !text->empty() && text->back() == '\n') return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "<missing>";
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ExtensionProcesses : public ExtensionApi {
 protected:
  std::unique_ptr<Script> process_script() { return script("proc", R"(["process"])"); }
  // A shell line run by /bin/sh -c, as a Lua call.
  static std::string shell(const std::string& line, const std::string& options = "nil") {
    return fmt::format("ext.spawn_process('/bin/sh', {{'-c', [[{}]]}}, {})", line, options);
  }
  std::filesystem::path out = tmp.path() / "out";
};

TEST_F(ExtensionProcesses, ArgumentsReachTheChildOneByOneSkippingOtherTypes) {
  auto s = process_script();
  auto script_file = tmp.path() / "args.sh";
  test_support::write_file(script_file, fmt::format("printf '<%s>' \"$@\" > {}.part; echo >> {}.part; mv {}.part {}\n",
                                                    out.string(), out.string(), out.string(), out.string()));
  EXPECT_EQ(s->eval(fmt::format("ext.spawn_process('sh', {{[[{}]], 5, true, 'two words'}})", script_file.string())), 1);
  EXPECT_EQ(wait_for_file(out), "<5><two words>\n");
  // Nothing after the first nil is read.
  std::filesystem::remove(out);
  EXPECT_EQ(s->eval(fmt::format("ext.spawn_process('/bin/sh', {{[[{}]], 'a', nil, 'b'}})", script_file.string())), 2);
  EXPECT_EQ(wait_for_file(out), "<a>\n");
}

TEST_F(ExtensionProcesses, WorkingDirectoryAndSpawnFailures) {
  auto s = process_script();
  auto dir = tmp.path() / "work dir";
  std::filesystem::create_directories(dir);
  test_support::write_file(tmp.path() / "file", "");
  s->eval(shell(fmt::format("pwd > {}.part && mv {}.part {}", out.string(), out.string(), out.string()),
                fmt::format("{{working_dir = [[{}]], hidden = false}}", dir.string())));
  EXPECT_EQ(wait_for_file(out), dir.string() + "\n");
  std::filesystem::remove(out);
  // A table is no working directory: the child starts where Core runs.
  s->eval(shell(fmt::format("pwd > {}.part && mv {}.part {}", out.string(), out.string(), out.string()),
                "{working_dir = {}}"));
  EXPECT_EQ(wait_for_file(out), std::filesystem::current_path().string() + "\n");

  for (const auto& bad : {tmp.path() / "missing", tmp.path() / "file"}) {
    EXPECT_EQ(s->message_of(shell("true", fmt::format("{{working_dir = [[{}]]}}", bad.string()))),
              "Working directory does not exist: " + bad.string());
  }
  EXPECT_EQ(s->message_of("ext.spawn_process('no-such-program-here')"),
            "Failed to spawn process 'no-such-program-here': " + common::os_error_text(ENOENT));
  EXPECT_EQ(s->message_of("ext.spawn_process('sh', 'x')"),
            "bad argument #2: error converting Lua string to table (expected table)");
  // Two children so far; failures used no handle.
  EXPECT_EQ(s->eval(shell("true")), 3);
}

TEST_F(ExtensionProcesses, AliveUntilItEndsThenFalseForGoodAndKillFreesTheHandle) {
  auto s = process_script();
  EXPECT_EQ(s->eval("ext.spawn_process('sleep', {'30'})"), 1);
  EXPECT_EQ(s->eval(shell("exit 3")), 2);
  EXPECT_EQ(s->eval("ext.is_process_alive(1)"), true);
  auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (s->eval("ext.is_process_alive(2)") == true && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reaped once, remembered after: no later call asks about a pid someone else may have now.
  EXPECT_EQ(s->eval("{ext.is_process_alive(2), ext.is_process_alive(2)}"), json({false, false}));
  s->eval("ext.kill_process(2)");
  s->eval("ext.kill_process(1)");
  EXPECT_EQ(s->message_of("ext.kill_process(1)"), "Invalid process handle 1");
  EXPECT_EQ(s->message_of("ext.is_process_alive(1)"), "Invalid process handle 1");
}

TEST_F(ExtensionProcesses, ChildrenSeeOnlyTheStandardDescriptors) {
  auto s = process_script();
  s->eval(fmt::format("ext.spawn_process([[{}]], {{[[{}]]}})", CHILD_REPORT_EXECUTABLE, out.string()));
  auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto report = common::read_text_file(out);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->starts_with("fds: 0 1 2\n")) << *report;
}

TEST_F(ExtensionProcesses, ChildrenEndWhenTheRunStopsAndWhenTheEntryScriptFails) {
  struct Case {
    const char* id;
    const char* tail;  // after the child is started
    bool stop;
  };
  for (const Case& c : {Case{"stops",
                             "return { on_start = function() ext.page_emit('started') end,"
                             " on_stop = function() ext.page_emit('on_stop') end }",
                             true},
                        Case{"fails", "error('entry failed')", false}}) {
    SCOPED_TRACE(c.id);
    auto pid_file = tmp.path() / (std::string(c.id) + ".pid");
    add_extension(
        c.id,
        fmt::format("ext.spawn_process('/bin/sh', {{'-c', [[echo $$ > {}.part; mv {}.part {}; exec sleep 30]]}})\n"
                    "while not io.open([[{}]]) do ext.sleep(1) end\n{}",
                    pid_file.string(), pid_file.string(), pid_file.string(), pid_file.string(), c.tail),
        R"(["process"])");
    load_registry();
    plugin::extension::ExtensionManager extensions(devices, emitter);
    extensions.start_extension_by_id(c.id);
    auto pid_text = wait_for_file(pid_file);
    ASSERT_NE(pid_text, "<missing>");
    auto pid = static_cast<pid_t>(std::stol(pid_text));
    if (c.stop) {
      ASSERT_TRUE(emitter->wait_for("ext-page-message:stops"));
      EXPECT_FALSE(process_gone(pid));
      extensions.stop_extension(c.id);
      EXPECT_EQ(emitter->named("ext-page-message:stops").size(), 2u);
      // Ended and reaped before the run's thread was joined.
      EXPECT_TRUE(process_gone(pid));
      continue;
    } else {
      ASSERT_TRUE(wait_for_log("[extensions] [fails] Failed to evaluate entry script"));
    }
    // The log line comes just before the release.
    auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(process_gone(pid));
  }
}

}  // namespace
}  // namespace extension_test
