#include "shortcut/hotkeys.h"

#include <fmt/format.h>

#include "shortcut/normalize.h"

namespace shortcut {

void HotkeyActionMap::replace(const std::vector<std::pair<HotKey, api::dto::ShortcutAction>>& pairs) {
  std::lock_guard lock(mutex_);
  actions_.clear();
  for (const auto& [hotkey, action] : pairs) actions_[hotkey.id()] = action;
}

std::optional<api::dto::ShortcutAction> HotkeyActionMap::find(uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = actions_.find(id);
  if (it == actions_.end()) return std::nullopt;
  return it->second;
}

common::Status apply_bindings(HotkeyRegistrar& registrar, const Bindings& bindings) {
  using Pairs = std::vector<std::pair<HotKey, api::dto::ShortcutAction>>;
  Pairs wanted;
  struct Seen {
    std::string accelerator;
    api::dto::ShortcutAction action;
  };
  std::map<uint32_t, Seen> seen;
  for (const auto& binding : normalize_bindings(bindings)) {
    if (!binding.accelerator) continue;
    auto hotkey = parse_accelerator(*binding.accelerator);
    if (!hotkey) {
      return common::fail(
          fmt::format("Invalid shortcut for '{}': {}", api::dto::to_string(binding.action), hotkey.error()));
    }
    auto [it, fresh] = seen.try_emplace(hotkey->id(), Seen{*binding.accelerator, binding.action});
    if (!fresh) {
      return common::fail(fmt::format("Shortcut '{}' conflicts with '{}'", *binding.accelerator,
                                      api::dto::to_string(it->second.action)));
    }
    wanted.emplace_back(*hotkey, binding.action);
  }

  for (const auto& [hotkey, action] : registrar.registered) {
    if (auto done = registrar.manager->unregister_hotkey(hotkey); !done) {
      return common::fail(fmt::format("Failed to unregister existing global shortcuts: {}", done.error()));
    }
  }
  registrar.map->replace({});

  auto register_all = [&](const Pairs& pairs) -> common::Status {
    for (const auto& [hotkey, action] : pairs) {
      if (auto done = registrar.manager->register_hotkey(hotkey); !done) return done;
    }
    return {};
  };
  auto registered = register_all(wanted);
  if (registered) {
    registrar.map->replace(wanted);
    registrar.registered = std::move(wanted);
    return {};
  }

  const std::string error = registered.error();
  for (const auto& [hotkey, action] : wanted) (void)registrar.manager->unregister_hotkey(hotkey);
  if (registrar.registered.empty()) {
    registrar.map->replace({});
    return common::fail(fmt::format("Failed to register global shortcuts: {}", error));
  }
  if (auto restored = register_all(registrar.registered); !restored) {
    return common::fail(fmt::format("Failed to register global shortcuts: {}; restore failed: {}", error,
                                    fmt::format("Failed to restore previous global shortcuts: {}", restored.error())));
  }
  registrar.map->replace(registrar.registered);
  return common::fail(fmt::format("Failed to register global shortcuts: {}", error));
}

}  // namespace shortcut
