#include "plugin/core/enabled.h"

namespace plugin::core {

bool PluginEnabledMap::is_enabled(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (held_.contains(id)) return false;
  auto it = map_.find(std::string(id));
  return it == map_.end() || it->second;
}

void PluginEnabledMap::replace(api::dto::EnabledMap map) {
  std::unique_lock lock(mutex_);
  map_.swap(map);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  lock.unlock();
  // The old content goes here, outside the lock.
}

void PluginEnabledMap::set_locked(const std::vector<std::string>& ids, bool enabled) {
  for (const auto& id : ids) map_.insert_or_assign(id, enabled);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void PluginEnabledMap::set(const std::vector<std::string>& ids, bool enabled) {
  std::lock_guard lock(mutex_);
  set_locked(ids, enabled);
}

api::dto::EnabledMap PluginEnabledMap::set_and_snapshot(const std::vector<std::string>& ids, bool enabled) {
  std::lock_guard lock(mutex_);
  set_locked(ids, enabled);
  return map_;
}

api::dto::EnabledMap PluginEnabledMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return map_;
}

void PluginEnabledMap::hold(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  held_.insert(ids.begin(), ids.end());
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void PluginEnabledMap::release(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) held_.erase(id);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

namespace enabled {

PluginEnabledMap& controller_map() {
  static PluginEnabledMap map;
  return map;
}

PluginEnabledMap& extension_map() {
  static PluginEnabledMap map;
  return map;
}

PluginEnabledMap& effect_map() {
  static PluginEnabledMap map;
  return map;
}

void replace_controller_map(api::dto::EnabledMap map) { controller_map().replace(std::move(map)); }
void replace_extension_map(api::dto::EnabledMap map) { extension_map().replace(std::move(map)); }
void set_effect_enabled_map(api::dto::EnabledMap map) { effect_map().replace(std::move(map)); }

std::mutex& change_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace enabled
}  // namespace plugin::core
