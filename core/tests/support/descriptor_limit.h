#pragma once
// Runs a stretch of a test as a process out of file descriptors: while it lives, the process may
// open at most `spare` more (the lowest free ones), then every open, socket and accept fails with
// EMFILE. The limit is the process's, so the stretch should open nothing it does not mean to.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace test_support {

// The lowest free descriptor: the next one handed out.
inline int lowest_free_descriptor() {
  const int lowest_free = ::dup(0);
  EXPECT_GE(lowest_free, 0);
  ::close(lowest_free);
  return lowest_free;
}

// How many descriptors the process has open (the listing's own one not counted).
inline size_t open_descriptor_count() {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  EXPECT_FALSE(error) << error.message();
  return count - 1;
}

class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // A limit just above the lowest free descriptor leaves `spare`.
    const int lowest_free = lowest_free_descriptor();
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace test_support
