#include "platform/run_folders.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace platform::run_folders {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "test-run-";

// Holds only files named "ours".
bool holds_only_ours(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != "ours") return false;
  }
  return true;
}

// Today's form, and one without an owner that only its contents tell from another folder.
constexpr Form kForms[] = {{.numbers = 2, .owner = Owner::ProcessAndStart},
                           {.numbers = 0, .owner = Owner::None, .holds_only_ours = holds_only_ours}};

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
      const std::string text = made ? made->path.string() : std::string();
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

TEST(RunFolders, OnlyFoldersOfTheirFormsThatNoRunningProcessOwnsAreLeftOver) {
  test_support::TempDir root;
  FolderMaker ended(root.path(), kPrefix, false);
  FolderMaker running(root.path(), kPrefix, true);
  ASSERT_FALSE(ended.folder().empty());
  ASSERT_FALSE(running.folder().empty());
  auto own = create(root.path(), kPrefix);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(fs::status(own->path).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string dead = fmt::format("{}{}", kPrefix, ended.pid());
  enum class Make { Nothing, Folder, Ours, Theirs, File, Link, Locked };
  struct Case {
    std::string what;
    fs::path path;
    Make make;
    bool left_over;
  };
  const Case cases[] = {
      {"the folder of a process that ended", ended.folder(), Make::Nothing, true},
      {"the folder of a running process", running.folder(), Make::Nothing, false},
      {"this process's own folder", own->path, Make::Nothing, false},
      {"a running process's id with another start: the id was given again",
       root / fmt::format("{}{}-1-AbCdEf", kPrefix, running.pid()), Make::Folder, true},
      {"a number too large for a process id", root / fmt::format("{}99999999999-1-AbCdEf", kPrefix), Make::Folder,
       true},
      {"a name without an owner, holding what such folders hold", root / fmt::format("{}AbCdEf", kPrefix), Make::Ours,
       true},
      {"a name without an owner, holding something else", root / fmt::format("{}photos", kPrefix), Make::Theirs, false},
      {"a name that says its owner ended, locked by a process that runs elsewhere", root / (dead + "-1-LoCkEd"),
       Make::Locked, false},
      {"fewer random letters", root / (dead + "-1-AbCdE"), Make::Folder, false},
      {"more after the random letters", root / (dead + "-1-AbCdEf-old"), Make::Folder, false},
      {"a letter outside the random ones", root / (dead + "-1-AbC.Ef"), Make::Folder, false},
      {"a word for the start", root / (dead + "-x-AbCdEf"), Make::Folder, false},
      {"another prefix", root / fmt::format("other-{}-1-AbCdEf", ended.pid()), Make::Folder, false},
      {"a file, not a folder", root / (dead + "-1-AFile1"), Make::File, false},
      {"a link to a folder elsewhere", root / (dead + "-1-ALink1"), Make::Link, false},
  };
  fs::create_directory(root / "elsewhere");
  std::vector<common::UniqueFd> locks;
  for (const auto& c : cases) {
    if (c.make == Make::Folder || c.make == Make::Locked) fs::create_directory(c.path);
    if (c.make == Make::Ours) test_support::write_file(c.path / "ours", "x");
    if (c.make == Make::Theirs) test_support::write_file(c.path / "holiday.jpg", "x");
    if (c.make == Make::File) test_support::write_file(c.path, "x");
    if (c.make == Make::Link) fs::create_directory_symlink(root / "elsewhere", c.path);
    if (c.make == Make::Locked) {
      // Its owner's lock, as a Core in another pid namespace holds it.
      locks.emplace_back(::open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back().get(), LOCK_EX | LOCK_NB), 0);
    }
  }

  std::set<fs::path> listed;
  for_each_left_over(root.path(), kPrefix, kForms, [&](const Folder& folder) {
    EXPECT_TRUE(listed.insert(folder.path).second) << "listed twice: " << folder.path;
    // Held while the caller removes it: a new owner cannot take it.
    const common::UniqueFd other(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << folder.path;
    return true;
  });
  for (const auto& c : cases) EXPECT_EQ(listed.contains(c.path), c.left_over) << c.what << ": " << c.path;
  EXPECT_TRUE(fs::exists(running.folder())) << "listing removes nothing";
}

// A killed run may leave more folders than the process may have files open: each is judged and
// handed over with a handful of descriptors, whatever their number.
TEST(RunFolders, AnyNumberOfLeftOverFoldersNeedsOnlyAHandfulOfDescriptors) {
  test_support::TempDir root;
  FolderMaker ended(root.path(), kPrefix, false);
  constexpr int kFolders = 40;
  std::set<fs::path> made;
  for (int i = 0; i < kFolders; ++i) {
    made.insert(root / fmt::format("{}{}-1-R{:05}", kPrefix, ended.pid(), i));
    test_support::write_file(*made.rbegin() / "ours", "x");
  }
  made.insert(ended.folder());

  std::set<fs::path> listed;
  {
    test_support::DescriptorLimit few(6);
    // Removed as it is handed over, as Core does: the removal needs descriptors of its own.
    for_each_left_over(root.path(), kPrefix, kForms, [&](const Folder& folder) {
      listed.insert(folder.path);
      std::error_code ec;
      fs::remove_all(folder.path, ec);
      EXPECT_FALSE(ec) << folder.path << ": " << ec.message();
      return true;
    });
  }
  EXPECT_EQ(listed, made);
  for (const auto& path : made) EXPECT_FALSE(fs::exists(path)) << path;
}

}  // namespace
}  // namespace platform::run_folders
