#pragma once
// The native overlay on which the user drags out a screen region: a popup window over one
// monitor, a dark veil with the selection drawn light, pointer and keyboard grabbed. It runs on
// the GTK main loop, so the shell's window stays responsive while it is up.

#include <functional>
#include <optional>
#include <vector>

#include "common/result.h"
#include "lib/screen_region.h"

namespace tevra::region {

// The window system's monitors in its order, in physical pixels (geometry times scale factor).
common::Result<std::vector<Monitor>> list_monitors();

// The region (physical pixels of the monitor), nothing when cancelled, or an error text.
using OverlayResult = common::Result<std::optional<Region>>;
using OverlayDone = std::function<void(OverlayResult)>;

// Shows the overlay over `monitor`; `done` runs once, on the main loop, when the left button is
// released or Esc pressed, or at once with the error when the overlay cannot be shown. `shown`, when
// given, runs once the window is viewable and has asked for the pointer and keyboard: input from
// then on reaches the overlay.
void run_region_overlay(const Monitor& monitor, OverlayDone done, std::function<void()> shown = {});

// The overlay window's title, by which other programs find it.
inline constexpr const char* kOverlayTitle = "CorvaltScreenRegionOverlay";

}  // namespace tevra::region
