// X connections opened from several threads at once, against a private Xvfb. Without XAUTHORITY
// every connect has libXau build the authority file's name in its one shared buffer; the
// thread-sanitizer build reports any two connects that overlap.

#include "platform/x11_connect.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_servers.h"
#include "support/scoped_env.h"

namespace platform {
namespace {

TEST(X11Connect, ThreadsConnectingAtOnceEachGetAWorkingConnection) {
  test_support::XvfbServer xvfb("320x240x24");
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.skip_reason();
  test_support::ScopedEnv no_authority("XAUTHORITY", std::nullopt);
  test_support::ScopedEnv display("DISPLAY", xvfb.display());

  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        int screen = -1;
        // Half the threads name the display, half take it from DISPLAY.
        xcb_connection_t* c = connect_x(t % 2 == 0 ? xvfb.display().c_str() : nullptr, &screen);
        if (xcb_connection_has_error(c) != 0 || screen != 0) ++failures;
        xcb_disconnect(c);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform
