#pragma once
// What the in-process GUI tests share: the private display and a way to run the main loop.

#include <chrono>
#include <optional>
#include <thread>

#include "support/capture_servers.h"
#include "support/hang_guard.h"

namespace tevra_gui {

// Two monitors side by side would be 1920x1080 and 1280x720; GDK lists one monitor per RandR
// output and Xvfb has one, so the screen is wide enough for both and the second is given by hand.
inline constexpr const char* kScreen = "3200x1080x24";

bool display_ready();
// Why the display is not ready: Xvfb missing, or it or the toolkit did not start.
const std::optional<test_support::NotStarted>& display_not_started();
test_support::XvfbServer& server();
// Runs every pending event of the main loop.
void pump();

// Runs the main loop until the condition holds; the bound only keeps a broken build from hanging.
template <class F>
bool pump_until(F&& condition, std::chrono::milliseconds bound = test_support::kHangGuard) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    pump();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pump();
  return condition();
}

}  // namespace tevra_gui
