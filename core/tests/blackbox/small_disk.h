#pragma once
// A small disk for black-box tests of what Core does when its settings cannot be written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace blackbox {

// A tmpfs of a few pages over a folder, in a mount namespace of the calling thread's own: Core,
// started from this thread, keeps its settings there, and the rest of the machine never sees it.
// Filled up, it fails every write with "No space left on device" until the filler goes.
class SmallDisk {
 public:
  SmallDisk() = default;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  // Empty on success, else why there is no such disk.
  std::string mount(const std::filesystem::path& dir, size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
    // Nothing mounted here may reach the namespace this thread came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fmt::format("making / private: {}", std::strerror(errno));
    }
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) != 0) {
      return fmt::format("mounting tmpfs: {}", std::strerror(errno));
    }
    dir_ = dir;
    return "";
  }

  void fill() {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  // Fills the disk, then gives back `bytes` rounded up to whole blocks (on tmpfs a block is a
  // page): writes that need no more than that still land, and the next one fails.
  void fill_leaving(size_t bytes) {
    fill();
    const auto page = static_cast<uintmax_t>(::sysconf(_SC_PAGESIZE));
    const uintmax_t pages = (std::filesystem::file_size(dir_ / "filler") + page - 1) / page;
    const uintmax_t freed = (bytes + page - 1) / page;
    ASSERT_GE(pages, freed) << "the disk is too small to leave that much";
    std::filesystem::resize_file(dir_ / "filler", (pages - freed) * page);
  }
  void make_room() { std::filesystem::remove(dir_ / "filler"); }
  // The blocks free for writing now, and how large a block is.
  uint64_t free_blocks() const {
    struct statvfs stats {};
    return ::statvfs(dir_.c_str(), &stats) == 0 ? stats.f_bavail : 0;
  }
  uint64_t block_size() const {
    struct statvfs stats {};
    return ::statvfs(dir_.c_str(), &stats) == 0 ? stats.f_bsize : 0;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace blackbox
