#include "manager/lock.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace manager {

LedLockStore::LedLockStore(runner::OutputIdsOf output_ids_of) : output_ids_of_(std::move(output_ids_of)) {}

LedLockStore::LockMap::const_iterator LedLockStore::find(std::string_view port, std::string_view output_id) const {
  return locks_.find(KeyView(port, output_id));
}

LockLedsOutcome LedLockStore::lock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                                        std::span<const uint64_t> indices, Color color) {
  LockLedsOutcome outcome;
  {
    std::unique_lock guard(locks_mutex_);
    auto entry = locks_.find(KeyView(port, output_id));
    if (entry == locks_.end()) entry = locks_.emplace(Key(port, output_id), Leds{}).first;
    Leds& leds = entry->second;
    for (uint64_t index : indices) {
      auto [it, inserted] = leds.try_emplace(index, LedLock{std::string(owner), color});
      if (inserted || it->second.owner == owner) {
        outcome.accepted.push_back(index);
      } else {
        outcome.rejected.push_back(index);
      }
    }
  }
  if (!outcome.accepted.empty()) notify({std::string(port)});
  return outcome;
}

void LedLockStore::set_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                            std::span<const std::pair<uint64_t, Color>> leds) {
  std::unique_lock guard(locks_mutex_);
  auto entry = locks_.find(KeyView(port, output_id));
  if (entry == locks_.end()) return;
  for (const auto& [index, color] : leds) {
    auto it = entry->second.find(index);
    if (it != entry->second.end() && it->second.owner == owner) it->second.color = color;
  }
}

void LedLockStore::unlock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                               std::span<const uint64_t> indices) {
  bool removed = false;
  {
    std::unique_lock guard(locks_mutex_);
    auto entry = locks_.find(KeyView(port, output_id));
    if (entry == locks_.end()) return;
    Leds& leds = entry->second;
    for (uint64_t index : indices) {
      auto it = leds.find(index);
      if (it != leds.end() && it->second.owner == owner) {
        leds.erase(it);
        removed = true;
      }
    }
    // An entry left empty by lock_leds goes here too, even when this call freed nothing.
    if (leds.empty()) locks_.erase(entry);
  }
  if (removed) notify({std::string(port)});
}

void LedLockStore::release_owner(std::string_view owner) {
  std::set<std::string> ports;  // byte order, no duplicates
  {
    std::unique_lock guard(locks_mutex_);
    for (auto entry = locks_.begin(); entry != locks_.end();) {
      Leds& leds = entry->second;
      auto held = std::erase_if(leds, [&](const auto& item) { return item.second.owner == owner; });
      if (held > 0) ports.insert(entry->first.first);
      entry = leds.empty() ? locks_.erase(entry) : std::next(entry);
    }
  }
  if (!ports.empty()) notify(std::vector<std::string>(ports.begin(), ports.end()));
}

template <class Match>
std::vector<api::dto::OutputLockState> LedLockStore::collect(Match&& match) const {
  std::vector<api::dto::OutputLockState> result;
  std::shared_lock guard(locks_mutex_);
  // The map is ordered by port, then output id, and each inner map by LED index: the listing
  // comes out sorted as clients expect.
  for (const auto& [key, leds] : locks_) {
    if (!match(key)) continue;
    api::dto::OutputLockState state{key.first, key.second, leds.size(), {}};
    state.locked_leds.reserve(leds.size());
    for (const auto& [index, lock] : leds) state.locked_leds.push_back({index, lock.owner, lock.color});
    result.push_back(std::move(state));
  }
  return result;
}

std::vector<api::dto::OutputLockState> LedLockStore::get_led_locks(const std::optional<std::string>& port,
                                                                   const std::optional<std::string>& output_id) const {
  return collect(
      [&](const Key& key) { return (!port || key.first == *port) && (!output_id || key.second == *output_id); });
}

std::vector<api::dto::OutputLockState> LedLockStore::locks_for_ports(std::span<const std::string> ports) const {
  if (ports.empty()) return {};
  std::set<std::string_view> wanted(ports.begin(), ports.end());
  return collect([&](const Key& key) { return wanted.contains(key.first); });
}

void LedLockStore::apply_to_frame(std::string_view port, std::string_view output_id, std::span<uint8_t> frame) const {
  const uint64_t led_count = frame.size() / 3;
  std::shared_lock guard(locks_mutex_);
  auto entry = find(port, output_id);
  if (entry == locks_.end()) return;
  // Indices are sorted: stop at the first one past the frame.
  for (const auto& [index, lock] : entry->second) {
    if (index >= led_count) break;
    uint8_t* led = frame.data() + index * 3;
    led[0] = lock.color.r;
    led[1] = lock.color.g;
    led[2] = lock.color.b;
  }
}

bool LedLockStore::output_has_locks(std::string_view port, std::string_view output_id) const {
  std::shared_lock guard(locks_mutex_);
  auto entry = find(port, output_id);
  return entry != locks_.end() && !entry->second.empty();
}

bool LedLockStore::outputs_have_locks(std::string_view port, std::span<const std::string> output_ids) const {
  std::shared_lock guard(locks_mutex_);
  return std::any_of(output_ids.begin(), output_ids.end(), [&](const std::string& output_id) {
    auto entry = find(port, output_id);
    return entry != locks_.end() && !entry->second.empty();
  });
}

bool LedLockStore::demands_runner(std::string_view port, const DeviceScopeState& settings) const {
  if (!output_ids_of_) return false;
  return outputs_have_locks(port, output_ids_of_(settings));
}

void LedLockStore::set_change_callback(PortsChangedCallback callback) {
  PortsChangedCallback previous;
  {
    std::unique_lock guard(callback_mutex_);
    previous = std::exchange(change_callback_, std::move(callback));
  }
  // `previous` is dropped here, outside the lock, in case its captures take locks of their own.
}

void LedLockStore::notify(const std::vector<std::string>& ports) const {
  if (ports.empty()) return;
  std::shared_lock guard(callback_mutex_);
  if (change_callback_) change_callback_(ports);
}

}  // namespace manager
