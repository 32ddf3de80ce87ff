#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/child_state.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using test_support::read_file;
using test_support::TempDir;

// Descriptors opened the way a library might: without close-on-exec.
class InheritableDescriptors {
 public:
  InheritableDescriptors() {
    fds_.push_back(::open("/dev/null", O_RDONLY));
    int pipe_fds[2];
    if (::pipe(pipe_fds) == 0) fds_.insert(fds_.end(), {pipe_fds[0], pipe_fds[1]});
    fds_.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    // One far above the others, so a child that closes only a first few still shows it.
    fds_.push_back(::fcntl(fds_.front(), F_DUPFD, 200));
  }
  ~InheritableDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  InheritableDescriptors(const InheritableDescriptors&) = delete;
  InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

// SIGPIPE ignored in this process for the life of the object, as in Core.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~SigpipeIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction previous_ {};
};

TEST(SpawnProcessTest, TheChildHoldsOnlyTheStandardStreamsAndGetsSigpipeBack) {
  TempDir dir;
  const auto report = dir / "report";
  pid_t child = -1;
  {
    InheritableDescriptors open_in_parent;
    for (int fd : open_in_parent.fds()) {
      ASSERT_GE(fd, 3);
      ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    SigpipeIgnored ignored;
    auto started = spawn_process(CHILD_REPORT_EXECUTABLE, {report.string()}, dir.path());
    ASSERT_TRUE(started) << started.error();
    child = *started;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(report), "fds: 0 1 2\nsigpipe: default\n");
}

// Core keeps the toolkit's accessibility bridge and its GL out of itself; the programs it starts
// (the shell, an opened page's browser) keep the user's own settings.
TEST(SpawnProcessTest, TheChildKeepsTheUsersToolkitSettings) {
  struct Case {
    std::string name;
    void (*keep_out)();
    std::string value;  // Core's own
  };
  const Case settings[] = {{"NO_AT_BRIDGE", &keep_accessibility_bridge_out, "1"},
                           {"GDK_GL", &keep_toolkit_gl_out, "disable"}};
  for (const auto& setting : settings) {
    for (const std::optional<std::string>& users :
         {std::optional<std::string>(), std::optional<std::string>(setting.value),
          std::optional<std::string>("always")}) {
      const std::string row = setting.name + "=" + users.value_or("unset");
      test_support::ScopedEnv user_setting(setting.name, users);
      test_support::ScopedEnv kept("CORE_USERS_" + setting.name, std::nullopt);
      setting.keep_out();
      EXPECT_STREQ(std::getenv(setting.name.c_str()), setting.value.c_str()) << row;

      TempDir dir;
      const auto report = dir / "report";
      auto started = spawn_process(
          "/bin/sh", {"-c", "printf %s \"${" + setting.name + "-unset}\" > " + report.string()}, dir.path());
      ASSERT_TRUE(started) << started.error();
      int status = 0;
      ASSERT_EQ(::waitpid(*started, &status, 0), *started);
      EXPECT_EQ(read_file(report), users.value_or("unset")) << row;
    }
  }
}

TEST(DetachedChildrenTest, AnEndedChildIsReapedWithoutAnotherStartAndNoOtherChildIsTaken) {
  // A child of this process that the set did not start, ended before the set's child.
  auto other = spawn_process("/bin/true", {}, "/");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(test_support::eventually([&] { return test_support::child_state(*other, ::getpid()) == 'Z'; }));

  DetachedChildren children;
  auto started = children.spawn("/bin/true", {}, "/");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(test_support::eventually([&] { return test_support::child_state(*started, ::getpid()) == 0; }))
      << "the ended child is still a zombie";
  // Its owner still finds the other child to wait for.
  int status = 0;
  EXPECT_EQ(::waitpid(*other, &status, WNOHANG), *other);
}

}  // namespace
}  // namespace platform
