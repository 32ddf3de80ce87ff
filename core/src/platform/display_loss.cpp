#include "platform/display_loss.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>
// Last: it defines min and max. XESetWireToError and the connection's resource ids.
#include <X11/Xlibint.h>
#undef min
#undef max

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
constexpr std::array<int, 3> kGoneWindowErrors{BadWindow, BadMatch, BadDrawable};

struct GoneWindows {
  Display* display = nullptr;
  GdkDisplay* gdk_display = nullptr;
  std::function<void(const GoneWindowError&)> survived;
  // The conversions in place before, per entry of kGoneWindowErrors.
  std::array<WireToError, kGoneWindowErrors.size()> previous{};
  // Xlib reads errors on whichever thread waits on the connection; the destroy events are seen on
  // the toolkit's.
  std::mutex mutex;
  std::vector<XID> gone;  // windows of the toolkit's that another client destroyed
  bool reported = false;
};

// Held for the rest of the process: Xlib may convert an error at any time.
GoneWindows* gone_windows = nullptr;

std::string_view error_name(int code) {
  switch (code) {
    case BadWindow: return "BadWindow";
    case BadDrawable: return "BadDrawable";
    case BadMatch: return "BadMatch";
  }
  return "";
}

// A window the toolkit holds as its own (not a foreign one it only watches).
bool held_by_toolkit(GoneWindows& state, XID id) {
  GdkWindow* window = gdk_x11_window_lookup_for_display(state.gdk_display, id);
  return window != nullptr && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN;
}

// Made through this connection (the toolkit's windows and their X children among them).
bool made_here(Display* display, XID id) { return (id & ~display->resource_mask) == display->resource_base; }

// Only looks tables up: Xlib holds the connection's lock here, and nothing may send a request.
bool about_a_gone_window(GoneWindows& state, const XErrorEvent& error) {
  XID id = error.resourceid;
  bool window_error = error.error_code == BadWindow || error.error_code == BadDrawable;
  std::lock_guard lock(state.mutex);
  bool seen_gone = std::find(state.gone.begin(), state.gone.end(), id) != state.gone.end();
  if (seen_gone) return true;
  if (!window_error) return false;
  if (held_by_toolkit(state, id)) {
    // The server says it is gone before the toolkit has read so.
    state.gone.push_back(id);
    return true;
  }
  return !state.gone.empty() && made_here(state.display, id);
}

Bool on_wire_error(Display* display, XErrorEvent* error, xError* wire) {
  GoneWindows& state = *gone_windows;
  if (about_a_gone_window(state, *error)) {
    bool first = false;
    {
      std::lock_guard lock(state.mutex);
      first = !std::exchange(state.reported, true);
    }
    if (first && state.survived) {
      state.survived(GoneWindowError{.window = error->resourceid,
                                     .error = error_name(error->error_code),
                                     .request_code = error->request_code,
                                     .minor_code = error->minor_code});
    }
    return False;
  }
  auto slot = std::find(kGoneWindowErrors.begin(), kGoneWindowErrors.end(), error->error_code);
  WireToError previous = state.previous[static_cast<size_t>(slot - kGoneWindowErrors.begin())];
  return previous != nullptr ? previous(display, error, wire) : True;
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
    if (std::find(state.gone.begin(), state.gone.end(), id) == state.gone.end()) state.gone.push_back(id);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool survive_x_windows_destroyed_by_others(GdkDisplay* display, std::function<void(const GoneWindowError&)> survived) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || gone_windows != nullptr) return false;
  gone_windows = new GoneWindows;
  gone_windows->display = gdk_x11_display_get_xdisplay(display);
  gone_windows->gdk_display = display;
  gone_windows->survived = std::move(survived);
  gdk_window_add_filter(nullptr, &on_event, nullptr);
  for (size_t i = 0; i < kGoneWindowErrors.size(); ++i) {
    gone_windows->previous[i] = XESetWireToError(gone_windows->display, kGoneWindowErrors[i], &on_wire_error);
  }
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
