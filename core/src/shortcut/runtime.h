#pragma once
// The process-wide global-shortcut state shared by the runtime thread and (later) the tray thread:
// the normalised bindings behind a mutex.

#include <memory>
#include <mutex>
#include <vector>

#include "api/dto/settings.h"
#include "common/result.h"

namespace shortcut {

class ShortcutRuntime {
 public:
  using Bindings = std::vector<api::dto::ShortcutBindingDto>;

  // Five bindings, one per action in order, none with an accelerator.
  static std::shared_ptr<ShortcutRuntime> create();

  ShortcutRuntime();

  // A copy of the stored, normalised list (always five bindings).
  Bindings current_bindings() const;
  Bindings bindings() const { return current_bindings(); }

  // Normalises and stores; registers nothing. Used when core.json is applied at start-up.
  void set_bindings(const Bindings& bindings);

  // Normalises and stores a client's update and returns the stored list. Without a hot-key
  // facility there is nothing to register, so the update cannot be refused.
  common::Result<Bindings> apply_update(const Bindings& bindings);

 private:
  mutable std::mutex mutex_;
  Bindings bindings_;
};

}  // namespace shortcut
