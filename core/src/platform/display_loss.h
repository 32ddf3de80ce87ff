#pragma once
// The toolkit's X connection breaking, or a window of its destroyed by another client. Xlib's
// default, and the handlers GTK installs over it, end the process on the spot: no log line, no
// shutdown. A program that must say why, or shut down in order, takes the loss over here.

#include <functional>
#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace platform {

// When `display`'s X connection breaks, `lost` runs once, on the thread whose X call met the
// loss, and that call then returns instead of ending the process; later X calls on that display
// fail at once. `lost` must leave the toolkit's loop: nothing may draw on that display again.
// One display per process: the toolkit's. False when `display` is not an X11 display (nothing is
// changed then).
bool take_over_x_connection_loss(GdkDisplay* display, std::function<void()> lost);

// An X error that a request met on a window another client had destroyed, dropped.
struct GoneWindowError {
  unsigned long window = 0;  // the resource the request named
  std::string_view error;    // "BadWindow", "BadDrawable" or "BadMatch"
  int request_code = 0;      // the request's major code (18: ChangeProperty)
  int minor_code = 0;
};

// Another client may destroy a window of the toolkit's at any time (`xdotool windowclose` does).
// The toolkit learns of it only when it reads the destroy event; requests it made on the window
// (or on the window's X children) meanwhile fail, and their errors may come in before it has read
// the event, after it has read it and forgotten the window, or while it traps the errors of
// another request, its own handler then in place of any other. Its handler ends the process on
// them. From this call on, such errors on `display` are dropped before any handler sees them:
// BadWindow or BadDrawable naming a window the toolkit still holds as its own (the server says it
// is gone), any of those and BadMatch naming a window of the toolkit's seen destroyed by another
// client, and, once that happened, BadWindow or BadDrawable naming a window of this connection
// that the toolkit no longer holds (an X child that went with it, such as the toolkit's focus
// window, which gets no destroy event of its own). Every other error goes on as before. The
// toolkit then sees the window destroyed as usual.
// `survived` runs for the first error dropped (the rest are the same loss), inside Xlib on the
// thread that read it: it must make no X request (a log line is fine). Call once, after the
// toolkit has opened `display`. False when `display` is not an X11 display (nothing is changed).
bool survive_x_windows_destroyed_by_others(GdkDisplay* display, std::function<void(const GoneWindowError&)> survived);

}  // namespace platform
