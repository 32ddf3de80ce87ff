// X connections opened from several threads at once, against a private Xvfb. Without XAUTHORITY
// every connect has libXau build the authority file's name in its one shared buffer; the
// thread-sanitizer build reports any two connects that overlap.

#include "platform/x11_connect.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_servers.h"
#include "support/scoped_env.h"

namespace platform {
namespace {

using test_support::ScopedEnv;

// Connects from four threads at once, ten times each; half the threads name the display, half
// take it from DISPLAY. Returns the connects that failed.
int connect_from_threads(const std::string& display, const std::function<xcb_connection_t*(const char*, int*)>& open) {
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
        xcb_connection_t* c = open(t % 2 == 0 ? display.c_str() : nullptr, &screen);
        if (xcb_connection_has_error(c) != 0 || screen != 0) ++failures;
        xcb_disconnect(c);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return failures.load();
}

TEST(X11Connect, ThreadsConnectingAtOnceEachGetAWorkingConnection) {
  test_support::XvfbServer xvfb("320x240x24");
  REQUIRE_STARTED(xvfb.not_started());
  ScopedEnv no_authority("XAUTHORITY", std::nullopt);
  ScopedEnv display("DISPLAY", xvfb.display());
  EXPECT_EQ(connect_from_threads(xvfb.display(), connect_x), 0);
}

// What a library connecting on its own does (GTK's display, its accessibility bridge): a bare
// xcb_connect, safe beside the others once the authority file is named.
TEST(X11Connect, ConnectsOutsideTheLockAreSafeOnceTheAuthorityFileIsNamed) {
  test_support::XvfbServer xvfb("320x240x24");
  REQUIRE_STARTED(xvfb.not_started());
  ScopedEnv no_authority("XAUTHORITY", std::nullopt);
  ScopedEnv home("HOME", "/nonexistent-home");
  ScopedEnv display("DISPLAY", xvfb.display());
  name_x_authority_file();
  const char* named = std::getenv("XAUTHORITY");
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(named, "/nonexistent-home/.Xauthority");
  EXPECT_EQ(connect_from_threads(xvfb.display(), [](const char* d, int* s) { return xcb_connect(d, s); }), 0);
}

TEST(X11Connect, TheNamedFileIsTheOneLibXauWouldPick) {
  struct Case {
    const char* home;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"/home/u", "/home/u/.Xauthority"},
      {"/home/u/", "/home/u//.Xauthority"},
      {"/", "/.Xauthority"},
      {"", "/.Xauthority"},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_x_authority_file(c.home), c.file) << (c.home ? c.home : "(no HOME)");
  }
}

TEST(X11Connect, AnAuthorityFileTheUserNamedIsKept) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv named("XAUTHORITY", "/run/user/1000/gdm/Xauthority");
    name_x_authority_file();
    EXPECT_STREQ(std::getenv("XAUTHORITY"), "/run/user/1000/gdm/Xauthority");
  }
  {
    ScopedEnv unset("XAUTHORITY", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    name_x_authority_file();
    EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);
  }
}

}  // namespace
}  // namespace platform
