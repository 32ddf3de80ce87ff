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
  std::string_view error;    // "BadWindow", "BadDrawable", "BadMatch", "BadPixmap", "BadGC", "RenderBadPicture"
  int request_code = 0;      // the request's major code (18: ChangeProperty)
  int minor_code = 0;
};

// Another client may destroy a window of the toolkit's at any time (`xdotool windowclose` does).
// The toolkit learns of it only when it reads the destroy event; requests it made meanwhile on the
// window, on its X children and on what it made on the window for a paint (a pixmap, a GC, a Render
// picture, which then never came to be) fail. Their errors may come in before it has read the
// event, after it has read it and forgotten the window, or while it traps the errors of another
// request, its own handler then in place of any other; its handler ends the process on them.
// From this call on, such errors on `display` are dropped before any handler sees them:
//  - BadWindow or BadDrawable naming a window the toolkit still holds as its own (the server says
//    it is gone), and those and BadMatch naming a window of the toolkit's seen destroyed by
//    another client;
//  - from the first sign of such a destruction until the toolkit has dealt with it (the main loop
//    has gone idle since), and for the requests sent until then, BadWindow, BadDrawable,
//    BadPixmap, BadGC or RenderBadPicture naming anything made through this connection (the
//    toolkit's focus window, an X child of the toplevel, gets no destroy event of its own).
// Every other error goes on as before, among them those of later requests about the program's
// own resources. The toolkit then sees the window destroyed as usual.
// `survived` runs for the first error dropped after each destruction (the rest are the same loss),
// inside Xlib on the thread that read it: it must make no X request (a log line is fine). Call
// once, after the toolkit has opened `display`. False when `display` is not an X11 display or the
// call was made before (nothing is changed).
bool survive_x_windows_destroyed_by_others(GdkDisplay* display, std::function<void(const GoneWindowError&)> survived);

}  // namespace platform
