#include "shortcut/runtime.h"

#include "shortcut/normalize.h"

namespace shortcut {

std::shared_ptr<ShortcutRuntime> ShortcutRuntime::create() { return std::make_shared<ShortcutRuntime>(); }

ShortcutRuntime::ShortcutRuntime() : bindings_(api::dto::default_shortcut_bindings()) {}

ShortcutRuntime::Bindings ShortcutRuntime::current_bindings() const {
  std::lock_guard lock(mutex_);
  return bindings_;
}

void ShortcutRuntime::set_bindings(const Bindings& bindings) {
  Bindings normalized = normalize_bindings(bindings);
  std::lock_guard lock(mutex_);
  bindings_ = std::move(normalized);
}

common::Result<ShortcutRuntime::Bindings> ShortcutRuntime::apply_update(const Bindings& bindings) {
  Bindings normalized = normalize_bindings(bindings);
  std::lock_guard lock(mutex_);
  bindings_ = normalized;
  return normalized;
}

}  // namespace shortcut
