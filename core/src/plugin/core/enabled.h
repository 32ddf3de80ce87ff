#pragma once
// Which plugins the user switched off: one map per plugin kind, from plugin id to flag. An id a
// map does not hold counts as enabled; only an explicit false disables a plugin. A change to a
// plugin's files holds it off live for its length without touching the stored state, so what is
// saved is only ever what the user chose.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/shared.h"

namespace plugin::core {

class PluginEnabledMap {
 public:
  bool is_enabled(std::string_view id) const;
  // The whole content is exchanged for `map`.
  void replace(api::dto::EnabledMap map);
  // Stores `enabled` under every listed id; other ids are untouched.
  void set(const std::vector<std::string>& ids, bool enabled);
  // `set` and `snapshot` under one lock, so that a caller persisting the result never writes
  // over a change another caller made in between.
  api::dto::EnabledMap set_and_snapshot(const std::vector<std::string>& ids, bool enabled);
  // The stored states: holds are not in it.
  api::dto::EnabledMap snapshot() const;
  // Takes the ids out of service (they count as disabled) until they are released; the stored
  // states stay as they are.
  void hold(const std::vector<std::string>& ids);
  void release(const std::vector<std::string>& ids);
  // Counts the changes of the content, so a reader can tell cheaply that an answer may differ.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  void set_locked(const std::vector<std::string>& ids, bool enabled);

  mutable std::mutex mutex_;
  api::dto::EnabledMap map_;
  std::set<std::string, std::less<>> held_;
  std::atomic<uint64_t> generation_{0};
};

namespace enabled {

// The process-wide maps, created empty on first use.
PluginEnabledMap& controller_map();
PluginEnabledMap& extension_map();
PluginEnabledMap& effect_map();

void replace_controller_map(api::dto::EnabledMap map);
void replace_extension_map(api::dto::EnabledMap map);
void set_effect_enabled_map(api::dto::EnabledMap map);

// Held for the whole of every plugin change (enabling, deleting, resetting, installing,
// refreshing), so that concurrent changes never lose each other's updates of the maps,
// plugins.json or registry.json.
std::mutex& change_mutex();

}  // namespace enabled
}  // namespace plugin::core
