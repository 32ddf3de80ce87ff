#include "platform/display_loss.h"

#include <setjmp.h>

#include <atomic>
#include <thread>
#include <utility>

#include <gdk/gdkx.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {
namespace {

// The display taken over, and the handler it replaced (the toolkit's), which still serves any
// other display.
Display* taken_over = nullptr;
XIOErrorHandler replaced = nullptr;

// While the toolkit opens its display: the thread doing it, and where a loss meanwhile leads.
std::atomic<bool> opening = false;
std::thread::id opening_thread;
sigjmp_buf opening_lost;

// Xlib calls this first and the display's exit handler next; for the display taken over it only
// has to return, so that the exit handler decides. A display still being opened has Xlib's exit
// handler, which ends the process, so there the handler must not return (as Xlib asks of every IO
// error handler): it jumps back to where the opening began.
int on_io_error(Display* display) {
  if (display == taken_over) return 0;
  if (opening && std::this_thread::get_id() == opening_thread) siglongjmp(opening_lost, 1);
  if (replaced != nullptr) return replaced(display);
  return 0;
}

void on_connection_lost(Display*, void* data) {
  auto* lost = static_cast<std::function<void()>*>(data);
  if (*lost) std::exchange(*lost, nullptr)();
}

void install_io_error_handler() {
  XIOErrorHandler previous = XSetIOErrorHandler(&on_io_error);
  if (previous != &on_io_error) replaced = previous;
}

// The opening itself, apart so that nothing of the caller's lives in the frame the jump leaves.
GdkDisplay* open_guarded(GdkDisplay* (*open)()) {
#if defined(__SANITIZE_ADDRESS__)
  // What a broken opening had made stays out of reach for good: no leak of the program's.
  __lsan_disable();
#endif
  GdkDisplay* display = open();
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return display;
}

}  // namespace

bool take_over_x_connection_loss(GdkDisplay* display, std::function<void()> lost) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  // The display keeps the callback for the rest of the process: Xlib may call it at any time.
  auto* held = new std::function<void()>(std::move(lost));
  taken_over = gdk_x11_display_get_xdisplay(display);
  install_io_error_handler();
  XSetIOErrorExitHandler(taken_over, &on_connection_lost, held);
  return true;
}

DisplayOpening open_display_taking_over_loss(GdkDisplay* (*open)(), std::function<void()> lost) {
  // The toolkit puts its error handlers in place when it first sets up its X11 display's class,
  // in the midst of opening one: done now, ours goes over them for the whole opening.
  g_type_class_ref(GDK_TYPE_X11_DISPLAY);
  install_io_error_handler();
  opening_thread = std::this_thread::get_id();
  if (sigsetjmp(opening_lost, 0) != 0) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    opening = false;
    return DisplayOpening::Lost;
  }
  opening = true;
  GdkDisplay* display = open_guarded(open);
  // Taken over before the opening ends, so that no loss falls between the two.
  if (display != nullptr) (void)take_over_x_connection_loss(display, std::move(lost));
  opening = false;
  return display != nullptr ? DisplayOpening::Opened : DisplayOpening::Unavailable;
}

}  // namespace platform
