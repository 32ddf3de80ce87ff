#pragma once
// What closing the main window does: ask the front end, end only the shell (Core keeps running in
// its tray), or stop Core and end the shell.

#include <chrono>
#include <memory>

#include "api/commands/app_config.h"
#include "common/result.h"
#include "lib/core_process.h"
#include "platform/gone_window_errors.h"

namespace tevra {

// The parts of the running application the close handling and the commands act on.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Ends the application with this exit code once control returns to the event loop.
  virtual void exit(int code) = 0;
  // Sends an event with a null payload to the front end's listeners.
  virtual common::Status emit(std::string_view event) = 0;
};

struct CloseContext {
  ShellHost& host;
  std::shared_ptr<core::CoreProcess> core_process;  // may be null on paths without one
  uint16_t control_port = core::kControlPort;
  // False while the page is not running to ask the user (its web process ended, or the window
  // shows the shell's own notice instead).
  bool page_can_ask = true;
};

// close_to_tray or exit_app (never ask).
common::Status apply_window_close_action(commands::WindowCloseBehavior behavior, CloseContext& ctx);

// A close request of the main window; true when the window may close. Asking needs the page; without
// one, `ask` closes to the tray: the shell ends while Core and the lighting go on, so nothing stops
// that the user did not choose to stop.
bool handle_close_request(commands::WindowCloseBehavior behavior, CloseContext& ctx);

// The window went from under the shell (another program destroyed it). Nothing is left to ask, so
// `ask` ends the shell as `close_to_tray` does; `exit_app` stops Core as well. A later start opens
// a new window.
void handle_window_destroyed(commands::WindowCloseBehavior behavior, CloseContext& ctx);

// A request of the toolkit's met a window after another program had destroyed it: the error is
// logged, and the shell goes on; the destroy event that comes with it closes the shell through
// handle_window_destroyed. Runs inside Xlib: no X calls.
void log_error_about_destroyed_window(const platform::GoneWindowError& error);

}  // namespace tevra
