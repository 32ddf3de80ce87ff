#include "resource/system_state/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "support/capture_log.h"
#include "support/descriptor_limit.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "support/temp_dir.h"

namespace resource::system_state {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingEmitter;
using test_support::TempDir;
using test_support::write_file;

// A process table in a folder: one entry a pid with the files the watcher reads.
class FakeProc {
 public:
  explicit FakeProc(const fs::path& root) : root_(root) {}

  // A user process whose executable link points to `exe`; an empty `exe` leaves the link out.
  // `cmdline` is the arguments file as the kernel gives it (each argument ended by a NUL).
  void add(int pid, const std::string& comm, const std::string& exe, unsigned long flags = 0x400100,
           const std::string& cmdline = "") {
    fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    write_file(dir / "stat", std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 " + std::to_string(flags) +
                                 " 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    write_file(dir / "comm", comm + "\n");
    write_file(dir / "cmdline", cmdline);
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }
  void remove(int pid) { fs::remove_all(root_ / std::to_string(pid)); }

 private:
  fs::path root_;
};

// The counts of one pass that must read the table.
ProcessCounts counts_of(const fs::path& proc_root) {
  common::Result<ProcessCounts> counts = snapshot_process_counts(proc_root);
  if (!counts) {
    ADD_FAILURE() << "the table could not be read: " << counts.error();
    return {};
  }
  return std::move(*counts);
}

// A service whose own watchers do not run: the test drives the passes.
SystemStateOptions hand_driven() {
  SystemStateOptions o;
  o.watch_processes = false;
  o.watch_focus = false;
  return o;
}

TEST(ProcessNames, Normalise) {
  struct {
    const char* raw;
    const char* name;
  } table[] = {
      {"  C:\\Program Files\\Vendor\\APP.EXE  ", "app.exe"},
      {"/usr/lib/firefox/Firefox-Bin", "firefox-bin"},
      {"/usr/bin/", "bin"},
      {"   ", ""},
      {"", ""},
      {"C:\\", ""},
      {"/", ""},
      {"a/..", ""},
      {"Sleep", "sleep"},
  };
  for (const auto& row : table) EXPECT_EQ(normalize_process_name(row.raw), row.name) << row.raw;
}

TEST(ProcessTable, NamesFromExecutableLinkElseCommand) {
  TempDir dir;
  FakeProc proc(dir.path());
  proc.add(10, "short", "/opt/Tools/Long Name Tool");
  proc.add(11, "replaced", "/usr/bin/Editor (deleted)");
  proc.add(12, "no-link", "");
  proc.add(13, "kworker/0:1", "", 0x00208040);  // kernel thread
  proc.add(14, "bad\xff", "");
  proc.add(15, "  ", "");             // a name that normalises to nothing is not counted
  write_file(dir / "self", "");       // not a pid
  fs::create_directories(dir / "0");  // not a process
  auto counts = counts_of(dir.path());
  EXPECT_EQ(counts, (ProcessCounts{{"bad\xEF\xBF\xBD", 1}, {"editor", 1}, {"long name tool", 1}, {"no-link", 1}}));
  EXPECT_EQ(read_process_name(dir.path(), 13), std::nullopt);
  EXPECT_EQ(read_process_name(dir.path(), 99), std::nullopt);
}

// Without a readable executable link (another user's process) the command name is all there is,
// and the kernel cuts it at 15 bytes: the name the program was started by counts instead where it
// continues the cut one, so one program is never counted under two names.
TEST(ProcessTable, CutCommandNamesGiveWayToTheNameTheProgramWasStartedBy) {
  using namespace std::string_literals;
  TempDir dir;
  FakeProc proc(dir.path());
  const unsigned long user = 0x400100;
  proc.add(20, "lighting-helper", "", user, "/usr/libexec/lighting-helper-daemon\0--quiet\0"s);
  proc.add(21, "lighting-helper", "/usr/bin/lighting-helper-daemon");
  proc.add(22, "at-spi-bus-laun", "", user, "/usr/libexec/at-spi-bus-launcher\0"s);
  proc.add(23, "sshd", "", user, "sshd: user@pts/0"s);              // a status text, the name is whole
  proc.add(24, "abcdefghijklmno", "", user, "/usr/bin/worker\0"s);  // renamed: no continuation
  proc.add(25, "gone-arguments-", "", user, "");                    // a zombie has no arguments
  EXPECT_EQ(counts_of(dir.path()), (ProcessCounts{{"abcdefghijklmno", 1},
                                                  {"at-spi-bus-launcher", 1},
                                                  {"gone-arguments-", 1},
                                                  {"lighting-helper-daemon", 2},
                                                  {"sshd", 1}}));
}

// A table that cannot be read is a failure, never a table without processes.
TEST(ProcessTable, AnUnreadableTableIsAFailureNotAnEmptyList) {
  TempDir dir;
  common::Result<ProcessCounts> counts = snapshot_process_counts(dir / "missing");
  ASSERT_FALSE(counts.ok());
  EXPECT_NE(counts.error().find("No such file or directory"), std::string::npos) << counts.error();
}

TEST(ProcessPoller, HandDrivenPassesReportEachDifference) {
  TempDir dir;
  FakeProc proc(dir.path());
  proc.add(100, "keep", "/bin/keep");
  proc.add(200, "twin", "/bin/twin");
  proc.add(201, "twin", "/bin/twin");

  SystemStateService service(hand_driven());
  auto emitter = std::make_shared<RecordingEmitter>();
  service.set_event_emitter(emitter);
  ProcessPoller poller(service, dir.path());
  poller.start();
  EXPECT_TRUE(emitter->take().empty());  // the first list is stored silently
  EXPECT_EQ(service.snapshot("process")->dump(),
            R"({"apps":[{"instance_count":1,"name":"keep"},{"instance_count":2,"name":"twin"}],"supported":true})");

  poller.pass();  // nothing changed
  EXPECT_TRUE(emitter->take().empty());

  proc.remove(201);
  poller.pass();
  EXPECT_EQ(
      RecordingEmitter::lines(emitter->take()),
      std::vector<std::string>{
          R"(system.process.changed {"apps":[{"instance_count":1,"name":"keep"},{"instance_count":1,"name":"twin"}],"changes":[{"current_instance_count":1,"name":"twin","previous_instance_count":2}],"supported":true})"});

  proc.remove(200);
  poller.pass();
  EXPECT_EQ(
      RecordingEmitter::lines(emitter->take()),
      std::vector<std::string>{
          R"(system.process.changed {"apps":[{"instance_count":1,"name":"keep"}],"changes":[{"current_instance_count":0,"name":"twin","previous_instance_count":1}],"supported":true})"});

  // Several changes in one pass come in one event, in name order; a process that exits and
  // another of the same name that starts within one pass give no change.
  proc.remove(100);
  proc.add(101, "keep", "/bin/keep");
  proc.add(300, "zeta", "/bin/zeta");
  proc.add(301, "alpha", "/bin/alpha");
  proc.add(302, "alpha", "/bin/alpha");
  poller.pass();
  EXPECT_EQ(
      RecordingEmitter::lines(emitter->take()),
      std::vector<std::string>{
          R"(system.process.changed {"apps":[{"instance_count":2,"name":"alpha"},{"instance_count":1,"name":"keep"},{"instance_count":1,"name":"zeta"}],"changes":[{"current_instance_count":2,"name":"alpha","previous_instance_count":0},{"current_instance_count":1,"name":"zeta","previous_instance_count":0}],"supported":true})"});
}

// A pass that cannot read the process table (descriptors run out before or during it, or the table
// is gone) says nothing about the processes: the last counts stand, nothing is sent, and the
// failure is logged once until a pass reads the table again. No process is reported ended that
// did not end.
TEST(ProcessPoller, APassThatCannotReadTheTableKeepsTheLastCountsAndSendsNothing) {
  struct Outage {
    const char* name;
    std::optional<int> spare_descriptors;  // else the table is gone
  };
  // The table gone comes first: its log line and events, outside any limit, get the sanitizers'
  // first checks of those calls done, which need descriptors of their own.
  const Outage outages[] = {
      {"table gone", std::nullopt},
      {"out of descriptors", 0},
      // The folder and its listing open; the files of a process without a readable executable
      // link do not.
      {"out of descriptors during the pass", 2},
  };
  const std::string_view logged = "[system_state] Process table could not be read";
  auto& log = test_support::capture_log();
  for (const auto& outage : outages) {
    SCOPED_TRACE(outage.name);
    TempDir dir;
    const fs::path root = dir / "proc";
    const fs::path away = dir / "away";
    FakeProc proc(root);
    proc.add(100, "keep", "/bin/keep");
    proc.add(200, "other", "");  // another user's: the name comes from its files
    proc.add(201, "other", "");
    SystemStateService service(hand_driven());
    auto emitter = std::make_shared<RecordingEmitter>();
    service.set_event_emitter(emitter);
    ProcessPoller poller(service, root);
    poller.start();
    const std::string before = service.snapshot("process")->dump();
    ASSERT_EQ(before,
              R"({"apps":[{"instance_count":1,"name":"keep"},{"instance_count":2,"name":"other"}],"supported":true})");
    const size_t failures = log.count_containing(logged);

    for (size_t outages_seen = 1; outages_seen <= 2; ++outages_seen) {
      if (outage.spare_descriptors) {
        test_support::DescriptorLimit limit(*outage.spare_descriptors);
        for (int i = 0; i < 3; ++i) poller.pass();
      } else {
        fs::rename(root, away);
        for (int i = 0; i < 3; ++i) poller.pass();
        fs::rename(away, root);
      }
      EXPECT_TRUE(emitter->take().empty());
      EXPECT_EQ(service.snapshot("process")->dump(), before);
      EXPECT_EQ(log.count_containing(logged), failures + outages_seen) << "once per outage";
      poller.pass();  // the table reads again: nothing changed meanwhile
      EXPECT_TRUE(emitter->take().empty());
    }

    proc.remove(201);
    poller.pass();
    EXPECT_EQ(
        RecordingEmitter::lines(emitter->take()),
        std::vector<std::string>{
            R"(system.process.changed {"apps":[{"instance_count":1,"name":"keep"},{"instance_count":1,"name":"other"}],"changes":[{"current_instance_count":1,"name":"other","previous_instance_count":2}],"supported":true})"});
  }
}

// Children started here and killed and collected at the end.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void start(const fs::path& program) {
    auto pid = platform::spawn_process(program, {"30"}, program.parent_path());
    ASSERT_TRUE(pid) << pid.error();
    pids_.push_back(*pid);
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

TEST(ProcessTable, RealProcCountsRenamedCopies) {
  TempDir dir;
  std::string name = "Watch-Sleep-" + std::to_string(::getpid());
  fs::path copy = dir / name;
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  Children children;
  children.start(copy);
  children.start(copy);
  std::string lower = "watch-sleep-" + std::to_string(::getpid());
  // posix_spawn may return before the children have replaced their image.
  for (pid_t pid : children.pids()) {
    std::error_code ec;
    test_support::eventually([&] { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == copy; });
  }

  auto counts = counts_of("/proc");
  EXPECT_EQ(counts[lower], 2u);
  EXPECT_EQ(read_process_name("/proc", children.pids()[0]), name);
  EXPECT_EQ(counts.count(""), 0u);
  // Kernel threads (kthreadd is pid 2 where the namespace shows it) never count.
  EXPECT_EQ(counts.count("kthreadd"), 0u);
}

TEST(ProcessWatcher, ThreadStoresTheFirstListAndStopsOnDestruction) {
  TempDir dir;
  FakeProc proc(dir.path());
  proc.add(5, "first", "/bin/first");
  SystemStateOptions options;
  options.proc_root = dir.path();
  options.watch_focus = false;
  options.poll_interval = std::chrono::milliseconds(20);
  auto emitter = std::make_shared<RecordingEmitter>();
  {
    SystemStateService service(options);
    service.set_event_emitter(emitter);
    // Until the thread has stored its first list the snapshot is empty.
    test_support::eventually([&] { return !(*service.snapshot("process"))["apps"].empty(); });
    proc.add(6, "second", "/bin/second");
    auto events = emitter->wait_take(1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second["apps"].dump(),
              R"([{"instance_count":1,"name":"first"},{"instance_count":1,"name":"second"}])");
  }
}

}  // namespace
}  // namespace resource::system_state
