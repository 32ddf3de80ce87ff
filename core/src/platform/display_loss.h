#pragma once
// The toolkit's X connection breaking, or a window of its destroyed by another client. Xlib's
// default, and the handlers GTK installs over it, end the process on the spot: no log line, no
// shutdown. A program that must say why, or shut down in order, takes the loss over here.

#include <functional>

typedef struct _GdkDisplay GdkDisplay;

namespace platform {

// When `display`'s X connection breaks, `lost` runs once, on the thread whose X call met the
// loss, and that call then returns instead of ending the process; later X calls on that display
// fail at once. `lost` must leave the toolkit's loop: nothing may draw on that display again.
// One display per process: the toolkit's. False when `display` is not an X11 display (nothing is
// changed then).
bool take_over_x_connection_loss(GdkDisplay* display, std::function<void()> lost);

// Another client may destroy a window of the toolkit's at any time (`xdotool windowclose` does).
// The toolkit learns of it only when it reads the destroy event; a request it made on the window
// before then (drawing, a geometry query while handling the unmap that comes first) fails with
// BadWindow or BadDrawable, and GDK's handler ends the process on such an error. From this call
// on, those errors are dropped when they name a window the toolkit still holds as its own; every
// other error goes to the handler that was in place. The toolkit then sees the window destroyed
// as usual. Call after the toolkit has opened its display.
void survive_x_windows_destroyed_by_others();

}  // namespace platform
