#pragma once
// X errors of the toolkit's requests that met a window of its own another client destroyed. The
// toolkit's handler ends the process on them; they are the other client's doing, not a fault of
// the program's, so they are dropped here, and every other error still ends it.

#include <functional>
#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace platform {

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
//  - BadWindow or BadDrawable naming a window the toolkit holds as its own and has not destroyed
//    itself (the server says it is gone), and those and BadMatch naming a window of the toolkit's
//    seen destroyed by another client;
//  - from the first sign of such a destruction until the main loop has gone idle after it (the
//    toolkit has dealt with it by then), and for the requests sent until then, BadWindow,
//    BadDrawable, BadPixmap, BadGC or RenderBadPicture naming anything made through this
//    connection (the toolkit's focus window, an X child of the toplevel, gets no destroy event of
//    its own), except a window the toolkit destroyed itself.
// Every other error goes on as before: among them those about a window the program destroyed
// itself (before or after the toolkit has read its destroy event, whatever loss is being dealt
// with meanwhile), and those of later requests about the program's own resources. The toolkit then sees the
// window destroyed as usual.
// `survived` runs for the first error dropped after each destruction (the rest are the same loss),
// inside Xlib on the thread that read it: it must make no X request (a log line is fine). Call
// once, on the toolkit's thread, after the toolkit has opened `display`; the end of each loss needs
// the default main context run there. False when `display` is not an X11 display or the call was
// made before (nothing is changed).
bool survive_x_windows_destroyed_by_others(GdkDisplay* display, std::function<void(const GoneWindowError&)> survived);

}  // namespace platform
