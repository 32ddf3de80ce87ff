// A GTK program on $DISPLAY with what the shell installs against windows that other programs
// destroy. Another client destroys its toplevel window (but in own-destroy-then-fault); then the
// program makes X requests of the kind the toolkit makes, as argv[1] says:
//   after-destroy        a property change on the toplevel once the toolkit has seen it destroyed
//   during-trap          the same before the toolkit has seen it, its error read while the toolkit
//                        traps the errors of a later request (as it often does)
//   other-thread-before-seen  the same, its error read on another thread of the program (Xlib
//                        converts it there, where the toolkit's tables must not be read)
//   child-after-destroy  a property change on the toolkit's X child of the toplevel (its focus
//                        window, which gets no destroy event of its own) once the toolkit has seen
//                        the toplevel destroyed
//   foreign-gone         a property change on a window another client made and destroyed
//   focus-unmapped       input focus on a window of its own that is alive but not mapped (BadMatch)
//   drawing-before-seen  drawing on the toplevel before the toolkit has seen it destroyed, as a
//                        paint does: a pixmap, a GC and a Render picture made on it, used and
//                        freed; the first fails for the window and the rest for what was never
//                        made
//   freed-pixmap-later   once the toolkit has dealt with the destruction, a GC made on a pixmap of
//                        its own that it freed before (a fault of the program's, not the window's)
//   own-destroy-then-fault  no other client: the program destroys the toplevel itself through the
//                        toolkit and changes a property on it before it has read the destroy
//                        event; then, all idle, the fault of freed-pixmap-later
//   gone-then-own-destroy-then-fault  a property change on the toplevel meets it gone; the program
//                        then destroys it itself before it has read the destroy event; then, all
//                        idle, the fault of freed-pixmap-later
//   own-destroy-read-during-fallout  a property change on the toplevel meets it gone; the program
//                        destroys a second toplevel of its own and, the main loop held from going
//                        idle, reads that one's destroy event; then a property change on it
//   own-destroy-got-during-fallout  the same, the destroy event read with gdk_display_get_event
//   own-destroy-read-before-fallout  the program destroys the second toplevel and reads its destroy
//                        event; then the property change on the gone toplevel, then one on the
//                        second
// argv[2] is the log folder, where the shell's record of an error it outlived goes. Prints
// "carried on" and exits 0 when the program outlived the request; the toolkit's handler ends it
// with 1 and its warning. 2: bad use, 3: no display, 4: the toolkit never saw the window
// destroyed, 5: the toplevel has no X child.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "lib/shell_log.h"
#include "lib/window_close.h"
#include "logger/log.h"
#include "platform/gone_window_errors.h"
#include "support/hang_guard.h"

// Last: Xlib's macros (Status, Bool) would break the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

GdkWindow* new_toplevel(GdkDisplay* display) {
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 200;
  attributes.height = 100;
  attributes.event_mask = GDK_STRUCTURE_MASK;
  return gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(display)), &attributes, 0);
}

// Runs the main loop until `done` holds; false when the hang guard ran out first.
template <class Done>
bool pump_until(Done&& done) {
  auto end = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs whatever the main loop has ready, idle work included.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Keeps the main loop's idle work from running while it lives: a source always ready at a higher
// priority.
class IdleHeld {
 public:
  IdleHeld()
      : id_(g_idle_add_full(
            G_PRIORITY_DEFAULT, [](gpointer) { return gboolean{G_SOURCE_CONTINUE}; }, nullptr, nullptr)) {}
  ~IdleHeld() { g_source_remove(id_); }
  IdleHeld(const IdleHeld&) = delete;
  IdleHeld& operator=(const IdleHeld&) = delete;

 private:
  guint id_;
};

// Whether the toolkit still holds `xid`: it lets go of a window it destroyed once it has read the
// destroy event.
bool held(GdkDisplay* display, Window xid) { return gdk_x11_window_lookup_for_display(display, xid) != nullptr; }

// Reads events with gdk_display_get_event, not through the main loop, until `done` holds; false
// when the hang guard ran out first.
template <class Done>
bool get_events_until(GdkDisplay* display, Done&& done) {
  auto end = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (GdkEvent* event = gdk_display_get_event(display)) {
      gdk_event_free(event);
    } else {
      g_usleep(1000);
    }
  }
  return true;
}

// What a paint of the toolkit's sends for a window; its errors are read before this returns.
void draw(Display* xdisplay, Window window) {
  int screen = DefaultScreen(xdisplay);
  Pixmap buffer = XCreatePixmap(xdisplay, window, 20, 20, static_cast<unsigned>(DefaultDepth(xdisplay, screen)));
  GC gc = XCreateGC(xdisplay, buffer, 0, nullptr);
  XFillRectangle(xdisplay, buffer, gc, 0, 0, 20, 20);
  XCopyArea(xdisplay, buffer, window, gc, 0, 0, 20, 20, 0, 0);
  XFreeGC(xdisplay, gc);
  XFreePixmap(xdisplay, buffer);
  cairo_surface_t* surface = cairo_xlib_surface_create(xdisplay, window, DefaultVisual(xdisplay, screen), 20, 20);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  XSync(xdisplay, False);
}

// A fault of the program's own, not the window's: a GC made on a pixmap it freed before. Its error
// is read before this returns.
void use_freed_pixmap(Display* xdisplay) {
  Pixmap pixmap = XCreatePixmap(xdisplay, DefaultRootWindow(xdisplay), 20, 20,
                                static_cast<unsigned>(DefaultDepth(xdisplay, DefaultScreen(xdisplay))));
  XFreePixmap(xdisplay, pixmap);
  XCreateGC(xdisplay, pixmap, 0, nullptr);
  XSync(xdisplay, False);
}

// The kind of request the toolkit makes on its windows all the time (the user time of the last
// input, the opaque region), without a trap.
void request_property_change(Display* xdisplay, Window window) {
  long value = 1;
  XChangeProperty(xdisplay, window, XInternAtom(xdisplay, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
}

// The same, its error (if any) read before this returns.
void change_property(Display* xdisplay, Window window) {
  request_property_change(xdisplay, window);
  XSync(xdisplay, False);
}

int run(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string_view scenario = argv[1];
  (void)tevra::log::init(tevra::log::Config{.dir = argv[2], .app = "TEVRA"});
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  GdkDisplay* display = gdk_display_get_default();
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  if (!platform::survive_x_windows_destroyed_by_others(display, &tevra::log_error_about_destroyed_window)) return 3;

  GdkWindow* window = new_toplevel(display);
  gdk_window_show(window);
  if (!pump_until([&] { return gdk_window_is_viewable(window); })) return 4;
  // Its first events (the map) handled, as they are long before anyone can close the window.
  XSync(xdisplay, False);
  drain();
  Window xid = gdk_x11_window_get_xid(window);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window child = 0;
  if (XQueryTree(xdisplay, xid, &root, &parent, &children, &count) && count > 0) child = children[0];
  if (children != nullptr) XFree(children);

  // A second toplevel, which the program destroys itself.
  GdkWindow* second = new_toplevel(display);
  Window second_xid = gdk_x11_window_get_xid(second);
  XSync(xdisplay, False);
  drain();

  if (scenario == "own-destroy-then-fault") {
    gdk_window_destroy(window);
    change_property(xdisplay, xid);
    drain();
    use_freed_pixmap(xdisplay);
    std::puts("carried on");
    return 0;
  }

  if (scenario == "own-destroy-read-before-fallout") {
    gdk_window_destroy(second);
    if (!pump_until([&] { return !held(display, second_xid); })) return 4;
  }

  // Another program, as far as the X server can tell.
  Display* other = XOpenDisplay(nullptr);
  if (other == nullptr) return 3;
  Window others = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(other, others);
  XDestroyWindow(other, xid);
  XSync(other, False);

  if (scenario == "during-trap") {
    request_property_change(xdisplay, xid);
    // Its error comes in while the toolkit traps those of a later request.
    gdk_x11_display_error_trap_push(display);
    XSync(xdisplay, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  } else if (scenario == "other-thread-before-seen") {
    std::thread([&] { change_property(xdisplay, xid); }).join();
  } else if (scenario == "gone-then-own-destroy-then-fault") {
    change_property(xdisplay, xid);
    gdk_window_destroy(window);
    drain();
    use_freed_pixmap(xdisplay);
  } else if (scenario == "own-destroy-read-during-fallout" || scenario == "own-destroy-got-during-fallout") {
    IdleHeld idle_held;
    change_property(xdisplay, xid);
    gdk_window_destroy(second);
    bool read = scenario == "own-destroy-read-during-fallout"
                    ? pump_until([&] { return !held(display, second_xid); })
                    : get_events_until(display, [&] { return !held(display, second_xid); });
    if (!read) return 4;
    change_property(xdisplay, second_xid);
  } else if (scenario == "own-destroy-read-before-fallout") {
    change_property(xdisplay, xid);
    change_property(xdisplay, second_xid);
  } else if (scenario == "drawing-before-seen") {
    draw(xdisplay, xid);
    if (!pump_until([&] { return gdk_window_is_destroyed(window); })) return 4;
    drain();
  } else {
    if (!pump_until([&] { return gdk_window_is_destroyed(window); })) return 4;
    if (scenario == "after-destroy") {
      change_property(xdisplay, xid);
    } else if (scenario == "child-after-destroy") {
      if (child == 0) return 5;
      change_property(xdisplay, child);
    } else if (scenario == "foreign-gone") {
      change_property(xdisplay, others);
    } else if (scenario == "focus-unmapped") {
      GdkWindow* hidden = new_toplevel(display);
      XSetInputFocus(xdisplay, gdk_x11_window_get_xid(hidden), RevertToParent, CurrentTime);
      XSync(xdisplay, False);
    } else if (scenario == "freed-pixmap-later") {
      drain();
      use_freed_pixmap(xdisplay);
    } else {
      return 2;
    }
  }
  std::puts("carried on");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = run(argc, argv);
  logger::flush();
  std::fflush(stdout);
  // As the shell does: GTK keeps its objects until the process ends.
  std::_Exit(code);
}
