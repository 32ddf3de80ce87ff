#include "platform/run_folders.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace platform::run_folders {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "test-run-";

// A child process that makes its run folder and then ends, or stays until the test ends.
class FolderMaker {
 public:
  FolderMaker(const fs::path& root, std::string_view prefix, bool stays) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto made = create(root, prefix);
      const std::string text = made ? made->string() : std::string();
      (void)!::write(fds[1], text.data(), text.size());
      ::close(fds[1]);
      while (stays) ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    running_ = true;
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    folder_ = text;
    if (!stays) reap();
  }
  ~FolderMaker() {
    if (running_) ::kill(pid_, SIGKILL);
    reap();
  }
  FolderMaker(const FolderMaker&) = delete;
  FolderMaker& operator=(const FolderMaker&) = delete;

  // Its id, also once it has ended.
  pid_t pid() const { return pid_; }
  const fs::path& folder() const { return folder_; }

 private:
  void reap() {
    if (running_) ::waitpid(pid_, nullptr, 0);
    running_ = false;
  }

  pid_t pid_ = -1;
  bool running_ = false;
  fs::path folder_;
};

TEST(RunFolders, OnlyFoldersOfProcessesThatNoLongerRunAreLeftOver) {
  test_support::TempDir root;
  FolderMaker ended(root.path(), kPrefix, false);
  FolderMaker running(root.path(), kPrefix, true);
  ASSERT_FALSE(ended.folder().empty());
  ASSERT_FALSE(running.folder().empty());
  auto own = create(root.path(), kPrefix, "1700000000000-0-");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(fs::status(*own).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string dead_id = std::to_string(ended.pid());
  enum class Make { Nothing, Folder, File, Link };
  struct Case {
    std::string what;
    fs::path path;
    Make make;
    bool left_over;
  };
  const Case cases[] = {
      {"the folder of a process that ended", ended.folder(), Make::Nothing, true},
      {"the folder of a running process", running.folder(), Make::Nothing, false},
      {"this process's own folder", *own, Make::Nothing, false},
      {"a running process's id with another start: the id was given again",
       root / fmt::format("{}{}-1-AbCdEf", kPrefix, running.pid()), Make::Folder, true},
      {"a name without an owner, as earlier versions made them", root / fmt::format("{}AbCdEf", kPrefix), Make::Folder,
       true},
      {"a number too large for a process id", root / fmt::format("{}99999999999-1-AbCdEf", kPrefix), Make::Folder,
       true},
      {"another prefix", root / fmt::format("other-{}-1-AbCdEf", dead_id), Make::Folder, false},
      {"a file, not a folder", root / fmt::format("{}{}-1-file", kPrefix, dead_id), Make::File, false},
      {"a link to a folder elsewhere", root / fmt::format("{}{}-1-link", kPrefix, dead_id), Make::Link, false},
  };
  fs::create_directory(root / "elsewhere");
  for (const auto& c : cases) {
    if (c.make == Make::Folder) fs::create_directory(c.path);
    if (c.make == Make::File) test_support::write_file(c.path, "x");
    if (c.make == Make::Link) fs::create_directory_symlink(root / "elsewhere", c.path);
  }

  const auto found = left_over(root.path(), kPrefix);
  const std::set<fs::path> listed(found.begin(), found.end());
  EXPECT_EQ(listed.size(), found.size()) << "each folder once";
  for (const auto& c : cases) EXPECT_EQ(listed.contains(c.path), c.left_over) << c.what << ": " << c.path;
  EXPECT_TRUE(fs::exists(running.folder())) << "listing removes nothing";
}

}  // namespace
}  // namespace platform::run_folders
