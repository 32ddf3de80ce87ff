#include "platform/gone_window_errors.h"

#include <bit>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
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

// The errors are dropped where Xlib turns the wire error into an XErrorEvent, before any handler:
// the toolkit puts its own handler in place while it traps errors, so a handler of ours would not
// see every error.
using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// How the toolkit holds a window, as its tables say.
enum class Held { NotItsOwn, Alive, DestroyedByItself };

struct GoneWindows {
  Display* display = nullptr;
  GdkDisplay* gdk_display = nullptr;
  // The only thread that may read the toolkit's tables.
  std::thread::id toolkit_thread;
  std::function<void(const GoneWindowError&)> survived;
  // RENDER's BadPicture on this display; -1 without RENDER.
  int bad_picture = -1;
  // The conversions in place before ours, by error code.
  std::vector<std::pair<int, WireToError>> previous;

  // Xlib converts errors on whichever thread reads the connection. What the conversion goes by is
  // kept here, written on the toolkit's thread: from its events (a window counts as the toolkit's
  // once it has had one), and from the errors it reads itself (only the toolkit's tables know a
  // window it destroyed a moment ago, before the destroy event; GDK tells of no destruction).
  std::mutex mutex;
  std::unordered_set<XID> alive;  // windows of the toolkit's it has not destroyed itself
  std::unordered_set<XID> gone;   // windows of the toolkit's that another client destroyed
  // Windows the toolkit destroyed itself, by their id's place in this connection's range (the
  // toolkit lets go of them at their destroy event, but an error about one stays the program's
  // fault for good). Only this connection makes them, so no other client's resource can match, and
  // a bit per id of the range keeps the memory fixed however many windows come and go. An id is
  // made again only once the range has run out: as a window of the toolkit's, its bit is cleared;
  // as anything else, an error about it ends the program, as it would without this filter. Empty
  // until the first such window.
  std::vector<bool> destroyed;
  // The fallout of a destruction: requests on what was made on the window (a paint's pixmap, GC
  // and Render picture), which was never made once the window had gone. It lasts from the first
  // sign of the destruction until the main loop has gone idle after it (open), and then covers the
  // requests sent before that (below `fallout_until`).
  bool fallout_open = false;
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

// Where `id` sits in `destroyed`; nothing for a resource another client made.
std::optional<size_t> own_index(const GoneWindows& state, XID id) {
  XID mask = state.display->resource_mask;
  if (mask == 0 || (id & ~mask) != static_cast<XID>(state.display->resource_base)) return std::nullopt;
  return (id & mask) >> std::countr_zero(mask);
}

bool destroyed_by_itself_locked(const GoneWindows& state, XID id) {
  auto index = own_index(state, id);
  return index && *index < state.destroyed.size() && state.destroyed[*index];
}

void set_destroyed_locked(GoneWindows& state, XID id, bool destroyed) {
  auto index = own_index(state, id);
  if (!index) return;
  if (destroyed && state.destroyed.empty()) {
    state.destroyed.resize((state.display->resource_mask >> std::countr_zero(state.display->resource_mask)) + 1);
  }
  if (*index < state.destroyed.size()) state.destroyed[*index] = destroyed;
}

// On the toolkit's thread only.
Held held_by_toolkit(const GoneWindows& state, XID id) {
  GdkWindow* window = gdk_x11_window_lookup_for_display(state.gdk_display, id);
  if (window == nullptr) return Held::NotItsOwn;
  GdkWindowType type = gdk_window_get_window_type(window);
  if (type == GDK_WINDOW_FOREIGN || type == GDK_WINDOW_ROOT) return Held::NotItsOwn;
  return gdk_window_is_destroyed(window) ? Held::DestroyedByItself : Held::Alive;
}

// A window the toolkit does not hold (any more) keeps what was known of it: the toolkit forgets
// one it destroyed itself at its destroy event.
void record_locked(GoneWindows& state, XID id, Held held) {
  if (state.gone.contains(id)) return;
  if (held == Held::Alive) {
    state.alive.insert(id);
  } else {
    state.alive.erase(id);
  }
  if (held != Held::NotItsOwn) set_destroyed_locked(state, id, held == Held::DestroyedByItself);
}

// Runs once the main loop has gone idle after the first sign of a destruction: the toolkit has
// read the destroy event by then (it came in before any error about the window) and redrawn what
// it set off, so requests sent from now on are not the destruction's fallout.
gboolean on_fallout_over(gpointer data) {
  auto& state = *static_cast<GoneWindows*>(data);
  unsigned long next = XNextRequest(state.display);
  std::lock_guard lock(state.mutex);
  state.fallout_open = false;
  state.fallout_until = next;
  return G_SOURCE_REMOVE;
}

void note_gone_locked(GoneWindows& state, XID id) {
  state.alive.erase(id);
  set_destroyed_locked(state, id, false);
  if (!state.gone.insert(id).second || state.fallout_open) return;
  state.fallout_open = true;
  state.report_due = true;
  // However the loss was first seen (an error on any thread, or the destroy event).
  g_idle_add(&on_fallout_over, &state);
}

// Xlib holds the connection's lock here: nothing may send a request.
bool about_a_gone_window(GoneWindows& state, const XErrorEvent& error) {
  XID id = error.resourceid;
  std::optional<Held> held;
  if (std::this_thread::get_id() == state.toolkit_thread) held = held_by_toolkit(state, id);
  int code = error.error_code;
  bool window_error = code == BadWindow || code == BadDrawable;
  std::lock_guard lock(state.mutex);
  if (held) record_locked(state, id, *held);
  if (state.gone.contains(id)) return window_error || code == BadMatch;
  // A window the program destroyed itself is its own fault to use.
  if (destroyed_by_itself_locked(state, id)) return false;
  if (window_error && state.alive.contains(id)) {
    // The server says it is gone before the toolkit has read so.
    note_gone_locked(state, id);
    return true;
  }
  bool in_fallout = state.fallout_open || error.serial < state.fallout_until;
  bool resource_error = window_error || code == BadPixmap || code == BadGC || code == state.bad_picture;
  // Made through this connection (the toolkit's windows, their X children, pixmaps, GCs, pictures).
  bool made_here = (id & ~state.display->resource_mask) == state.display->resource_base;
  return in_fallout && resource_error && made_here;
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

// Sees each X event on the toolkit's thread before the toolkit does: records the window it names,
// and takes a destroy event for a window the toolkit holds alive as another client's doing.
GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto& state = *static_cast<GoneWindows*>(data);
  auto* event = static_cast<XEvent*>(native);
  // An extension's generic event (the input's) names no window where the others do.
  if (event->type == GenericEvent || event->xany.display != state.display) return GDK_FILTER_CONTINUE;
  bool destroy = event->type == DestroyNotify;
  XID id = destroy ? event->xdestroywindow.window : event->xany.window;
  Held held = held_by_toolkit(state, id);
  std::lock_guard lock(state.mutex);
  if (destroy && held == Held::Alive) {
    note_gone_locked(state, id);
  } else {
    record_locked(state, id, held);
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
  state.toolkit_thread = std::this_thread::get_id();
  state.survived = std::move(survived);
  int opcode = 0, first_event = 0, first_error = 0;
  if (XQueryExtension(state.display, "RENDER", &opcode, &first_event, &first_error)) {
    state.bad_picture = first_error + BadPicture;
  }
  gdk_window_add_filter(nullptr, &on_event, &state);
  std::vector<int> codes{BadWindow, BadPixmap, BadMatch, BadDrawable, BadGC};
  if (state.bad_picture >= 0) codes.push_back(state.bad_picture);
  for (int code : codes) state.previous.emplace_back(code, XESetWireToError(state.display, code, &on_wire_error));
  return true;
}

}  // namespace platform
