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

// How the toolkit's opening of its display ended.
enum class DisplayOpening {
  Opened,       // open, its loss taken over when it is an X11 display
  Unavailable,  // no display to open: none named, or no server took the connection
  Lost,         // the X connection broke while the toolkit set the display up
};

// The toolkit opens its display through `open` (gtk_init_check, then the default display; null
// when that fails), and the loss of its X connection is taken over (as above, with `lost`) from
// before the connection is made. The toolkit sets the display up with a dozen round trips to the
// server and ends the process when one meets the loss; here the loss ends `open` there instead
// and the call answers Lost. The toolkit is then left half set up: nothing may call it again.
// Call once, on the toolkit's thread, before the toolkit has opened a display; `open` must hold
// nothing that needs undoing, as it is left without returning.
DisplayOpening open_display_taking_over_loss(GdkDisplay* (*open)(), std::function<void()> lost);

}  // namespace platform
