#include "platform/display_loss.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>
// Last: it defines min and max. XESetWireToError and the connection's resource ids.
#include <X11/Xlibint.h>
#undef min
#undef max
#include <X11/extensions/render.h>

namespace platform {
namespace {

// The display taken over, and the handler it replaced (the toolkit's), which still serves any
// other display.
Display* taken_over = nullptr;
XIOErrorHandler replaced = nullptr;

// Xlib calls this first and the display's exit handler next; for the display taken over it only
// has to return, so that the exit handler decides.
int on_io_error(Display* display) {
  if (display != taken_over && replaced != nullptr) return replaced(display);
  return 0;
}

void on_connection_lost(Display*, void* data) {
  auto* lost = static_cast<std::function<void()>*>(data);
  if (*lost) std::exchange(*lost, nullptr)();
}

// Errors about windows that other clients destroyed are dropped where Xlib turns the wire error
// into an XErrorEvent, before any handler: the toolkit puts its own handler in place while it
// traps errors, so a handler of ours would not see every error.
using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

struct GoneWindows {
  Display* display = nullptr;
  GdkDisplay* gdk_display = nullptr;
  std::function<void(const GoneWindowError&)> survived;
  // RENDER's BadPicture on this display; -1 without RENDER.
  int bad_picture = -1;
  // The conversions in place before ours, by error code.
  std::vector<std::pair<int, WireToError>> previous;
  // Xlib reads errors on whichever thread waits on the connection; the destroy events are seen on
  // the toolkit's.
  std::mutex mutex;
  std::vector<XID> gone;  // windows of the toolkit's that another client destroyed
  // The fallout of a destruction: requests on what was made on the window (a paint's pixmap, GC
  // and Render picture), which was never made once the window had gone. It lasts from the first
  // sign of the destruction until the toolkit has dealt with it (open), and then covers the
  // requests sent before that (below `fallout_until`).
  bool fallout_open = false;
  bool closing_scheduled = false;
  unsigned long fallout_until = 0;
  // The first error dropped after a destruction is reported.
  bool report_due = false;
};

// Held for the rest of the process: Xlib may convert an error at any time.
GoneWindows* gone_windows = nullptr;

std::string_view error_name(const GoneWindows& state, int code) {
  switch (code) {
    case BadWindow: return "BadWindow";
    case BadPixmap: return "BadPixmap";
    case BadMatch: return "BadMatch";
    case BadDrawable: return "BadDrawable";
    case BadGC: return "BadGC";
  }
  return code == state.bad_picture ? "RenderBadPicture" : "";
}

// A window the toolkit holds as its own (not a foreign one it only watches).
bool held_by_toolkit(const GoneWindows& state, XID id) {
  GdkWindow* window = gdk_x11_window_lookup_for_display(state.gdk_display, id);
  return window != nullptr && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN;
}

// Made through this connection (the toolkit's windows, their X children, pixmaps, GCs, pictures).
bool made_here(Display* display, XID id) { return (id & ~display->resource_mask) == display->resource_base; }

void note_gone_locked(GoneWindows& state, XID id) {
  if (std::find(state.gone.begin(), state.gone.end(), id) != state.gone.end()) return;
  state.gone.push_back(id);
  if (!state.fallout_open) {
    state.fallout_open = true;
    state.report_due = true;
  }
}

// Only looks tables up: Xlib holds the connection's lock here, and nothing may send a request.
bool about_a_gone_window(GoneWindows& state, const XErrorEvent& error) {
  XID id = error.resourceid;
  int code = error.error_code;
  bool window_error = code == BadWindow || code == BadDrawable;
  std::lock_guard lock(state.mutex);
  if (std::find(state.gone.begin(), state.gone.end(), id) != state.gone.end()) return window_error || code == BadMatch;
  if (window_error && held_by_toolkit(state, id)) {
    // The server says it is gone before the toolkit has read so.
    note_gone_locked(state, id);
    return true;
  }
  bool in_fallout = state.fallout_open || error.serial < state.fallout_until;
  bool resource_error = window_error || code == BadPixmap || code == BadGC || code == state.bad_picture;
  return in_fallout && resource_error && made_here(state.display, id);
}

Bool on_wire_error(Display* display, XErrorEvent* error, xError* wire) {
  GoneWindows& state = *gone_windows;
  if (about_a_gone_window(state, *error)) {
    bool report = false;
    {
      std::lock_guard lock(state.mutex);
      report = std::exchange(state.report_due, false);
    }
    if (report && state.survived) {
      state.survived(GoneWindowError{.window = error->resourceid,
                                     .error = error_name(state, error->error_code),
                                     .request_code = error->request_code,
                                     .minor_code = error->minor_code});
    }
    return False;
  }
  for (const auto& [code, previous] : state.previous) {
    if (code == error->error_code) return previous != nullptr ? previous(display, error, wire) : True;
  }
  return True;
}

// Runs once the toolkit has handled the destroy event and what it set off (an idle comes after the
// events and the redraws): requests sent from now on are not the destruction's fallout.
gboolean on_fallout_over(gpointer) {
  GoneWindows& state = *gone_windows;
  unsigned long next = XNextRequest(state.display);
  std::lock_guard lock(state.mutex);
  state.fallout_open = false;
  state.fallout_until = next;
  state.closing_scheduled = false;
  return G_SOURCE_REMOVE;
}

// Sees each X event before the toolkit does: a destroy event for a window the toolkit holds and
// has not destroyed itself is another client's doing.
GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer) {
  GoneWindows& state = *gone_windows;
  auto* event = static_cast<XEvent*>(native);
  if (event->type != DestroyNotify || event->xany.display != state.display) return GDK_FILTER_CONTINUE;
  XID id = event->xdestroywindow.window;
  GdkWindow* window = gdk_x11_window_lookup_for_display(state.gdk_display, id);
  if (window != nullptr && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN &&
      !gdk_window_is_destroyed(window)) {
    std::lock_guard lock(state.mutex);
    note_gone_locked(state, id);
    if (!std::exchange(state.closing_scheduled, true)) g_idle_add(&on_fallout_over, nullptr);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool survive_x_windows_destroyed_by_others(GdkDisplay* display, std::function<void(const GoneWindowError&)> survived) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || gone_windows != nullptr) return false;
  gone_windows = new GoneWindows;
  GoneWindows& state = *gone_windows;
  state.display = gdk_x11_display_get_xdisplay(display);
  state.gdk_display = display;
  state.survived = std::move(survived);
  int opcode = 0, first_event = 0, first_error = 0;
  if (XQueryExtension(state.display, "RENDER", &opcode, &first_event, &first_error)) {
    state.bad_picture = first_error + BadPicture;
  }
  gdk_window_add_filter(nullptr, &on_event, nullptr);
  std::vector<int> codes{BadWindow, BadPixmap, BadMatch, BadDrawable, BadGC};
  if (state.bad_picture >= 0) codes.push_back(state.bad_picture);
  for (int code : codes) state.previous.emplace_back(code, XESetWireToError(state.display, code, &on_wire_error));
  return true;
}

bool take_over_x_connection_loss(GdkDisplay* display, std::function<void()> lost) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  // The display keeps the callback for the rest of the process: Xlib may call it at any time.
  auto* held = new std::function<void()>(std::move(lost));
  taken_over = gdk_x11_display_get_xdisplay(display);
  XIOErrorHandler previous = XSetIOErrorHandler(&on_io_error);
  if (previous != &on_io_error) replaced = previous;
  XSetIOErrorExitHandler(taken_over, &on_connection_lost, held);
  return true;
}

}  // namespace platform
