#include "common/thread_name.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

std::string system_name(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

long this_tid() { return ::syscall(SYS_gettid); }

// ps and top show the main thread's system name as the process name.
TEST(ThreadName, MainThreadKeepsTheProcessNameForTheSystem) {
  ASSERT_EQ(this_tid(), ::getpid()) << "gtest runs the test body on the main thread";
  const std::string before = system_name(this_tid());
  common::set_thread_name("main");
  EXPECT_EQ(common::thread_name(), "main");
  EXPECT_EQ(system_name(this_tid()), before);
}

TEST(ThreadName, OtherThreadsCarryTheirNameCutTo15Bytes) {
  std::string seen;
  std::thread worker([&] {
    common::set_thread_name("core-stdout-handshake");
    seen = system_name(this_tid());
    EXPECT_EQ(common::thread_name(), "core-stdout-handshake");
  });
  worker.join();
  EXPECT_EQ(seen, "core-stdout-han");
}

}  // namespace
