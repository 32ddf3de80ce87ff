#pragma once
// Registration of the global shortcuts: the hot-key facility behind an interface, the map from
// hot key to action that the press callback reads, and apply_bindings, which swaps the registered
// set for a new one and puts the previous one back when the new one cannot be registered.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "model/settings.h"
#include "shortcut/accelerator.h"

namespace shortcut {

using Bindings = std::vector<api::dto::ShortcutBindingDto>;

// The operating system's hot keys. Registration and unregistration run on the thread that owns it.
class HotkeyFacility {
 public:
  virtual ~HotkeyFacility() = default;
  virtual common::Status register_hotkey(const HotKey& hotkey) = 0;
  virtual common::Status unregister_hotkey(const HotKey& hotkey) = 0;
  // A descriptor that becomes readable when events wait, and the call that delivers them to the
  // facility's callback (false once the facility has lost its connection); a facility without one
  // returns -1.
  virtual int event_fd() const { return -1; }
  virtual bool dispatch() { return true; }
};

struct HotkeyEvent {
  uint32_t id = 0;
  bool pressed = false;
};
using HotkeyCallback = std::function<void(const HotkeyEvent&)>;

// Hot-key id to action, shared between apply_bindings and the press callback.
class HotkeyActionMap {
 public:
  void replace(const std::vector<std::pair<HotKey, api::dto::ShortcutAction>>& pairs);
  std::optional<api::dto::ShortcutAction> find(uint32_t id) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, api::dto::ShortcutAction> actions_;
};

struct HotkeyRegistrar {
  std::unique_ptr<HotkeyFacility> manager;
  std::vector<std::pair<HotKey, api::dto::ShortcutAction>> registered;
  std::shared_ptr<HotkeyActionMap> map;
};

// Registers the bindings in place of the registrar's current set. Parse errors and conflicts
// change nothing; a failed registration restores the previous set.
common::Status apply_bindings(HotkeyRegistrar& registrar, const Bindings& bindings);

// The X11 facility on its own connection, with `on_event` called for presses and releases
// while the caller dispatches. Fails with "Failed to initialize global hotkey manager: {}".
common::Result<HotkeyRegistrar> create_hotkey_manager(std::shared_ptr<HotkeyActionMap> map, HotkeyCallback on_event);

}  // namespace shortcut
