#pragma once
// The notification-area icon with its menu and the global hot keys, on a GTK main loop on the
// main thread. The loop ends when the runtime has stopped (or "Quit" finds the runtime gone), or
// at once when the X server goes away, after asking the runtime to shut down.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "runtime/command.h"
#include "shortcut/hotkeys.h"
#include "shortcut/runtime.h"
#include "tray/icon.h"

namespace tray {

struct MenuItem {
  std::string_view id;
  std::string_view label;
};

// The four items in order, with the labels of the user's first preferred language ("zh..." gives
// the Chinese ones, anything else the English ones).
std::array<MenuItem, 4> menu_items(std::string_view first_language);

// What a chosen item does; an unknown identifier does nothing. Returns true when the loop must
// end at once ("Quit" with the runtime already gone).
bool on_menu_item(std::string_view id, const runtime::CommandSender& commands);

// A press of a registered hot key sends its action; releases send nothing.
void on_hotkey_event(const shortcut::HotkeyEvent& event, const shortcut::HotkeyActionMap& map,
                     const runtime::CommandSender& commands);

// The tray's side of one shortcut update: claim it (a request its requester gave up is left
// untouched), register through the registrar when there is one, answer.
void serve_update(shortcut::ShortcutUpdateRequest request, shortcut::HotkeyRegistrar* registrar);

// Blocks until the runtime reports its stop (true) or can no longer report it (false).
using StopWait = std::function<bool()>;

// Runs the loop on the calling (main) thread. Fails before the loop starts (no display, no bridge
// thread) with an error text, dropping `updates` at once; otherwise returns the process's exit
// code once the loop has ended, or at once when the display went while the toolkit set it up
// (after asking the runtime to shut down, as for a loss in the loop).
common::Result<int> run(StopWait wait_for_runtime_stop, shortcut::UpdateReceiver updates,
                        std::shared_ptr<shortcut::ShortcutRuntime> shortcuts, runtime::CommandSender commands,
                        TrayOptions options);

}  // namespace tray
