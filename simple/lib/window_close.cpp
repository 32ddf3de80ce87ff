#include "lib/window_close.h"

#include <fmt/format.h>

#include "logger/log.h"

namespace tevra {
namespace {
constexpr std::string_view kTarget = "tevra::window";
constexpr std::chrono::milliseconds kShutdownTimeout{700};
}  // namespace

common::Status apply_window_close_action(commands::WindowCloseBehavior behavior, CloseContext& ctx) {
  if (behavior == commands::WindowCloseBehavior::ExitApp) {
    if (auto asked = core::request_core_shutdown(kShutdownTimeout, ctx.control_port); !asked) {
      logger::warn(kTarget, "[core] failed to request shutdown on UI close", {{"err", asked.error()}});
      if (ctx.core_process) {
        if (auto child = ctx.core_process->take_child()) core::terminate_core_child(*child);
      }
    }
  }
  ctx.host.exit(0);
  return {};
}

bool handle_close_request(commands::WindowCloseBehavior behavior, CloseContext& ctx) {
  switch (behavior) {
    case commands::WindowCloseBehavior::Ask:
      if (!ctx.page_can_ask) {
        logger::info(kTarget, "[window] no page to ask; closing to the tray");
        return handle_close_request(commands::WindowCloseBehavior::CloseToTray, ctx);
      }
      if (auto sent = ctx.host.emit("window-close-requested"); !sent) {
        logger::warn(kTarget, "[window] failed to emit close-requested event", {{"err", sent.error()}});
      }
      return false;
    case commands::WindowCloseBehavior::CloseToTray:
      if (auto done = apply_window_close_action(behavior, ctx); !done) {
        logger::warn(kTarget, "[window] failed to hide window to tray", {{"err", done.error()}});
      }
      return false;
    case commands::WindowCloseBehavior::ExitApp:
      if (auto done = apply_window_close_action(behavior, ctx); !done) {
        logger::warn(kTarget, "[window] failed to exit app on close", {{"err", done.error()}});
      }
      return true;
  }
  return false;
}

void handle_window_destroyed(commands::WindowCloseBehavior behavior, CloseContext& ctx) {
  logger::warn(kTarget, "[window] the window was destroyed by another program; closing");
  if (behavior == commands::WindowCloseBehavior::Ask) behavior = commands::WindowCloseBehavior::CloseToTray;
  if (auto done = apply_window_close_action(behavior, ctx); !done) {
    logger::warn(kTarget, "[window] failed to close after the window was destroyed", {{"err", done.error()}});
  }
}

void log_error_about_destroyed_window(const platform::GoneWindowError& error) {
  logger::warn(kTarget, "[window] X error about a window destroyed by another program; ignored",
               {{"error", error.error},
                {"request_code", error.request_code},
                {"minor_code", error.minor_code},
                {"window", fmt::format("{:#x}", error.window)}});
}

}  // namespace tevra
