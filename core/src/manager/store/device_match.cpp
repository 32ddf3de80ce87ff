#include "manager/store/device_match.h"

#include <algorithm>
#include <optional>
#include <set>

namespace manager::store {

namespace {

// Whether the alias names `key`, plainly or at some location.
bool alias_names(const PersistedIdentityAlias& alias, const std::string& key) {
  return alias.device_id == key || DeviceIdentity::location_in(alias.device_id, key).has_value();
}

bool holds_identity(const PersistedDeviceConfig& config, const std::vector<std::string>& keys) {
  return std::any_of(config.device.identity_aliases.begin(), config.device.identity_aliases.end(),
                     [&](const PersistedIdentityAlias& alias) {
                       return std::any_of(keys.begin(), keys.end(),
                                          [&](const std::string& key) { return alias_names(alias, key); });
                     });
}

bool last_seen_at(const PersistedDeviceConfig& config, std::string_view device_path) {
  const auto& last = config.device.last_seen_device_path;
  return last && HardwareId::paths_equivalent(*last, device_path);
}

bool holds_path(const PersistedDeviceConfig& config, std::string_view device_path) {
  const auto& history = config.device.device_path_history;
  return last_seen_at(config, device_path) || std::any_of(history.begin(), history.end(), [&](const std::string& p) {
           return HardwareId::paths_equivalent(p, device_path);
         });
}

// A location in the form it takes in a located key; empty for no location.
std::string home_form(std::string_view location) {
  return location.empty() ? std::string() : DeviceIdentity::normalize_part(location);
}

// The files standing for one device: the primary (newest) first.
struct Unit {
  std::vector<const StoredDeviceConfig*> files;
  bool located = false;
  std::string home;  // where the device of these files was plugged in; empty when unknown
};

// The later of two files; of equal times the one met later wins.
bool newer_or_same(const StoredDeviceConfig& a, const StoredDeviceConfig& b) { return a.modified >= b.modified; }

// Puts the newest file first.
void newest_first(std::vector<const StoredDeviceConfig*>& files) {
  size_t primary = 0;
  for (size_t i = 1; i < files.size(); ++i) {
    if (newer_or_same(*files[i], *files[primary])) primary = i;
  }
  if (primary != 0) {
    std::rotate(files.begin(), files.begin() + static_cast<long>(primary),
                files.begin() + static_cast<long>(primary) + 1);
  }
}

// The files matched by identity, grouped: one unit per file under a located key, one for all the
// others (the files of a single device, folded together).
std::vector<Unit> units_of(const std::vector<const StoredDeviceConfig*>& matched,
                           const std::vector<std::string>& keys) {
  std::vector<Unit> units;
  Unit plain;
  for (const auto* entry : matched) {
    std::optional<std::string> at;
    for (const auto& key : keys) {
      if ((at = DeviceIdentity::location_in(entry->key, key))) break;
    }
    if (at) {
      units.push_back(Unit{{entry}, true, *at});
    } else {
      plain.files.push_back(entry);
    }
  }
  if (!plain.files.empty()) {
    newest_first(plain.files);
    const auto& last = plain.files.front()->config.device.last_seen_device_path;
    if (last) plain.home = home_form(HardwareId::location_of(*last));
    units.push_back(std::move(plain));
  }
  return units;
}

// The best unit by `rank` (smaller is better) among those `eligible`, ties going to the newest.
template <class Eligible, class Rank>
const Unit* best_unit(const std::vector<Unit>& units, Eligible eligible, Rank rank) {
  const Unit* best = nullptr;
  for (const auto& unit : units) {
    if (!eligible(unit)) continue;
    if (best == nullptr || rank(unit) < rank(*best) ||
        (rank(unit) == rank(*best) && newer_or_same(*unit.files.front(), *best->files.front()))) {
      best = &unit;
    }
  }
  return best;
}

}  // namespace

DeviceFileChoice choose_device_files(const DeviceConfigIndex& index, const DeviceConfigMergeRequest& request,
                                     std::string_view device_id) {
  std::vector<std::string> keys;
  for (const auto& identity : request.identities) keys.push_back(identity.key());
  const std::string here = home_form(request.location);
  std::set<std::string, std::less<>> taken;
  std::set<std::string> twin_homes;
  std::vector<std::string> other_keys;
  for (const auto& other : request.others) {
    if (other.id) taken.insert(*other.id);
    other_keys.insert(other_keys.end(), other.identity_keys.begin(), other.identity_keys.end());
    bool twin = std::any_of(other.identity_keys.begin(), other.identity_keys.end(), [&](const std::string& key) {
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    });
    if (twin && !other.location.empty()) twin_homes.insert(home_form(other.location));
  }

  std::vector<const StoredDeviceConfig*> by_identity;  // all, taken ones too
  std::vector<const StoredDeviceConfig*> by_path;
  for (const auto& [key, entry] : index.entries) {
    if (holds_identity(entry.config, keys)) {
      by_identity.push_back(&entry);
    } else if (!taken.contains(key) && holds_path(entry.config, request.device_path) &&
               !holds_identity(entry.config, other_keys)) {
      // A file of another present device's identity stays that device's, wherever it was seen.
      by_path.push_back(&entry);
    }
  }

  DeviceFileChoice choice;
  if (by_identity.empty()) {
    choice.files = std::move(by_path);
    newest_first(choice.files);
  } else {
    std::vector<const StoredDeviceConfig*> free_files;
    for (const auto* entry : by_identity) {
      if (!taken.contains(entry->key)) free_files.push_back(entry);
    }
    auto units = units_of(free_files, keys);
    const Unit* chosen = nullptr;
    for (auto& unit : units) {
      auto own = std::find_if(unit.files.begin(), unit.files.end(),
                              [&](const StoredDeviceConfig* file) { return file->key == request.bound_id; });
      if (own == unit.files.end()) continue;
      std::rotate(unit.files.begin(), own, own + 1);
      chosen = &unit;
    }
    if (chosen == nullptr) {
      chosen = best_unit(
          units, [&](const Unit& u) { return !here.empty() && u.home == here; },
          [](const Unit& u) { return u.located ? 0 : 1; });
    }
    if (chosen == nullptr) {
      chosen = best_unit(
          units, [&](const Unit& u) { return !twin_homes.contains(u.home); },
          [&](const Unit& u) {
            if (last_seen_at(u.files.front()->config, request.device_path)) return 0;
            return u.located ? 2 : 1;
          });
    }
    if (chosen != nullptr) choice.files = chosen->files;
  }

  if (!choice.files.empty()) {
    choice.key = choice.files.front()->key;
  } else if (!taken.contains(device_id) && !index.entries.contains(std::string(device_id))) {
    choice.key = std::string(device_id);
  } else if (!request.identities.empty()) {
    choice.key = request.identities.front().located_key(request.location);
  } else {
    choice.key = std::string(device_id);
  }
  return choice;
}

}  // namespace manager::store
