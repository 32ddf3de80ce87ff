#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(read_file(dir / "b.json.tmp"), "new");

  auto created = write_file_atomic(dir / "missing" / "c.json", "x", &failure);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(failure.stage, WriteFailure::Stage::Create);
  EXPECT_EQ(created.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir / "a.json"), "old");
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
