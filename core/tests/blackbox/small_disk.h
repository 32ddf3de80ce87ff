#pragma once
// A small disk for black-box tests of what Core does when its settings cannot be written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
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
  void make_room() { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace blackbox
