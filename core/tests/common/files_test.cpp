#include "common/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace common {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(AtomicWrite, ReplacesTheTargetThroughItsTemporarySibling) {
  TempDir dir;
  EXPECT_EQ(temporary_path(dir / "devices" / "a.json"), dir / "devices" / "a.json.tmp");
  write_file(dir / "a.json", "old");
  ASSERT_TRUE(write_file_atomic(dir / "a.json", "new").ok());
  EXPECT_EQ(read_file(dir / "a.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
}

TEST(AtomicWrite, ReportsTheStageThatFailedAndKeepsTheTarget) {
  TempDir dir;
  write_file(dir / "a.json", "old");
  // A folder in the way of the rename: the temporary file is written, the move fails.
  std::filesystem::create_directory(dir / "b.json");
  WriteFailure failure{};
  auto moved = write_file_atomic(dir / "b.json", "new", &failure);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(failure.stage, WriteFailure::Stage::Move);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.json.tmp")) << "a failed move removes its temporary file";

  auto created = write_file_atomic(dir / "missing" / "c.json", "x", &failure);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(failure.stage, WriteFailure::Stage::Create);
  EXPECT_EQ(created.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir / "a.json"), "old");
}

// A full disk: a 64 KiB tmpfs mounted in a private mount namespace of a child process, which
// reports through its exit code (0 passed, 1 failed, 2 the namespace or the mount is not allowed).
TEST(AtomicWrite, AFullDiskKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(2);
    }
    bool ok = write_file_atomic(dir / "core.json", "old").ok();
    WriteFailure failure{};
    auto full = write_file_atomic(dir / "core.json", std::string(1 << 20, 'x'), &failure);
    ok = ok && !full.ok() && failure.stage == WriteFailure::Stage::Write;
    ok = ok && read_file(dir / "core.json") == "old" && !std::filesystem::exists(dir / "core.json.tmp");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the full write failed at its write, the target kept, no temporary file";
}

TEST(TextFiles, RefuseInvalidUtf8AndFolders) {
  TempDir dir;
  write_file(dir / "ok.txt", "h\xC3\xA9");
  EXPECT_EQ(*read_text_file(dir / "ok.txt"), "h\xC3\xA9");
  write_file(dir / "bad.txt", "\xC0\x80");  // overlong encoding
  EXPECT_EQ(read_text_file(dir / "bad.txt").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file(dir.path()).error(), "Is a directory (os error 21)");
  EXPECT_FALSE(metadata_readable(dir / "none"));
}

TEST(TextFiles, NeverBlockOnAFifoOrADevice) {
  // A settings file or manifest replaced by a FIFO or a device must not hang its reader.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_text_file(dir / "fifo.json").error(), "not a regular file");
  EXPECT_EQ(read_text_file("/dev/zero").error(), "not a regular file");
  EXPECT_EQ(read_text_file(dir / "none").error(), "No such file or directory (os error 2)");
}

TEST(FileLocks, OnePathOneMutex) {
  TempDir dir;
  EXPECT_EQ(&file_lock(dir / "x.json"), &file_lock(dir / "sub" / ".." / "x.json"));
  EXPECT_NE(&file_lock(dir / "x.json"), &file_lock(dir / "y.json"));
}

}  // namespace
}  // namespace common
