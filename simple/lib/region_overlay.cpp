#include "lib/region_overlay.h"

#include <gtk/gtk.h>

#include <cmath>
#include <utility>

namespace tevra::region {
namespace {

// The veil and selection are painted at this alpha over the screen.
constexpr double kAlpha = 140.0 / 255.0;

struct Overlay {
  Monitor monitor;
  Drag drag;
  OverlayDone done;
  std::function<void()> shown;
  GtkWidget* window = nullptr;
  cairo_surface_t* snapshot = nullptr;  // the monitor before the overlay appeared, without a compositor
  GdkSeat* grabbed = nullptr;
  std::optional<Region> result;
  bool ending = false;

  Overlay(const Monitor& m, OverlayDone d, std::function<void()> s)
      : monitor(m), drag(m.width, m.height), done(std::move(d)), shown(std::move(s)) {}
  ~Overlay() {
    if (snapshot != nullptr) cairo_surface_destroy(snapshot);
  }

  int32_t physical(double logical) const { return static_cast<int32_t>(std::lround(logical * monitor.scale)); }

  void end() {
    if (ending) return;
    ending = true;
    if (grabbed != nullptr) gdk_seat_ungrab(grabbed);
    grabbed = nullptr;
    // The destroy handler reports the result and frees this object.
    gtk_widget_destroy(window);
  }
};

// One part of the picture: the screen as it was (or nothing, where a compositor blends), then the
// colour at the overlay's alpha over it. Each part is painted afresh, so no part blends twice.
void paint_part(cairo_t* cr, const Overlay& o, double red, double green, double blue) {
  cairo_save(cr);
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (o.snapshot != nullptr) {
    cairo_set_source_surface(cr, o.snapshot, 0, 0);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, red, green, blue, kAlpha);
  cairo_paint(cr);
  cairo_restore(cr);
}

// The whole monitor black, the selection RGB(242, 242, 242) inside a white frame two pixels wide
// (one pixel when the selection is too small for the inner frame), all at the overlay's alpha.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  paint_part(cr, *o, 0, 0, 0);
  if (auto sel = o->drag.selection(); sel && sel->width > 0 && sel->height > 0) {
    // The drag is in physical pixels, the window in the window system's units.
    double unit = 1.0 / o->monitor.scale;
    cairo_rectangle(cr, sel->x * unit, sel->y * unit, sel->width * unit, sel->height * unit);
    paint_part(cr, *o, 242 / 255.0, 242 / 255.0, 242 / 255.0);
    cairo_save(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, sel->x * unit, sel->y * unit, sel->width * unit, sel->height * unit);
    if (sel->width > 4 && sel->height > 4) {
      cairo_rectangle(cr, (sel->x + 2) * unit, (sel->y + 2) * unit, (sel->width - 4) * unit, (sel->height - 4) * unit);
    }
    paint_part(cr, *o, 1, 1, 1);
    cairo_restore(cr);
  }
  return TRUE;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkCursor* cursor = gdk_cursor_new_for_display(display, GDK_CROSSHAIR);
  gdk_window_set_cursor(gdk_window, cursor);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  // Without the grab the drag still works inside the window; a refused grab is not an error.
  if (seat != nullptr && gdk_seat_grab(seat, gdk_window, GDK_SEAT_CAPABILITY_ALL, TRUE, cursor, nullptr, nullptr,
                                       nullptr) == GDK_GRAB_SUCCESS) {
    o->grabbed = seat;
  }
  g_object_unref(cursor);
  gtk_window_present(GTK_WINDOW(widget));
  if (o->shown) std::exchange(o->shown, nullptr)();
  return FALSE;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return TRUE;
  o->drag.press(o->physical(event->x), o->physical(event->y));
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  if (!o->drag.dragging()) return TRUE;
  o->drag.move(o->physical(event->x), o->physical(event->y));
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  if (event->button != GDK_BUTTON_PRIMARY) return TRUE;
  o->result = o->drag.release(o->physical(event->x), o->physical(event->y));
  o->end();
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  if (event->keyval != GDK_KEY_Escape) return TRUE;
  o->result.reset();
  o->end();
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* o = static_cast<Overlay*>(data);
  if (o->grabbed != nullptr) gdk_seat_ungrab(o->grabbed);
  auto done = std::move(o->done);
  auto result = o->result;
  delete o;
  if (done) done(result);
}

}  // namespace

common::Result<std::vector<Monitor>> list_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return common::fail("no display to list monitors on");
  std::vector<Monitor> out;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    out.push_back(Monitor{g.x * scale, g.y * scale, static_cast<uint32_t>(std::max(0, g.width)) * scale,
                          static_cast<uint32_t>(std::max(0, g.height)) * scale, scale});
  }
  return out;
}

void run_region_overlay(const Monitor& monitor, OverlayDone done, std::function<void()> shown) {
  if (auto size = check_overlay_size(monitor.width, monitor.height); !size) {
    done(std::move(size).take_error());
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    done(common::fail("no display to show the overlay on"));
    return;
  }
  int scale = std::max(1, monitor.scale);
  int lx = monitor.x / scale, ly = monitor.y / scale;
  int lw = static_cast<int>(monitor.width / static_cast<uint32_t>(scale));
  int lh = static_cast<int>(monitor.height / static_cast<uint32_t>(scale));
  auto* o = new Overlay(monitor, std::move(done), std::move(shown));
  o->monitor.scale = scale;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  bool composited = gdk_screen_is_composited(screen) && rgba != nullptr;
  if (!composited) {
    // Nothing blends the window with the screen: the veil is painted over a picture of it.
    // Copied on the server: the picture never travels to this process.
    GdkWindow* root = gdk_screen_get_root_window(screen);
    o->snapshot = gdk_window_create_similar_surface(root, CAIRO_CONTENT_COLOR, std::max(1, lw), std::max(1, lh));
    cairo_t* copy = cairo_create(o->snapshot);
    gdk_cairo_set_source_window(copy, root, -lx, -ly);
    cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
    cairo_paint(copy);
    cairo_destroy(copy);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  o->window = window;
  gtk_window_set_title(GTK_WINDOW(window), kOverlayTitle);
  if (composited) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_move(GTK_WINDOW(window), lx, ly);
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, lw), std::max(1, lh));
  gtk_widget_set_size_request(window, std::max(1, lw), std::max(1, lh));
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), o);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), o);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_press), o);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), o);
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_release), o);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), o);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), o);
  gtk_widget_show(window);
}

}  // namespace tevra::region
