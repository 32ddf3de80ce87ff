#pragma once
// The toolkit's X connection breaking. Xlib's default, and the handler GTK installs over it, end
// the process on the spot: no log line, no shutdown. A program that must say why, or shut down in
// order, takes the loss over here.

#include <functional>

typedef struct _GdkDisplay GdkDisplay;

namespace platform {

// When `display`'s X connection breaks, `lost` runs once, on the thread whose X call met the
// loss, and that call then returns instead of ending the process; later X calls on that display
// fail at once. `lost` must leave the toolkit's loop: nothing may draw on that display again.
// One display per process: the toolkit's. False when `display` is not an X11 display (nothing is
// changed then).
bool take_over_x_connection_loss(GdkDisplay* display, std::function<void()> lost);

}  // namespace platform
