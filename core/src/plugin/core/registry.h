#pragma once
// The build procedure shared by the controller, effect and extension registries, and the
// process-wide slot each keeps its list in.
//
// A slot holds an immutable list behind a shared pointer. Readers take a snapshot (one short read
// lock and a reference count); a build makes a whole new list with no lock held and swaps it in,
// so readers never wait for a build and never see half a list. A build may free the list it
// replaces at once, so an entry is reachable only through a snapshot that is alive (see
// ListSnapshot).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"
#include "logger/log.h"
#include "plugin/core/locales.h"
#include "plugin/core/scan.h"

namespace plugin::core::registry {

inline constexpr std::string_view kLogTarget = "core_lib::plugin::core::registry";

// `dir` joined with the trimmed manifest path, refused when it is empty, not relative (a drive,
// UNC prefix or leading separator) or holds a ".." component. "\" and "/" both separate.
common::Result<std::filesystem::path> resolve_plugin_path(const std::filesystem::path& dir, std::string_view raw,
                                                          std::string_view label);

// Loads the plugin's locale table and assembles its descriptive record.
PluginInfo build_plugin_info(const ScannedPlugin& plugin);
// A copy whose locale table is shared.
PluginInfo clone_plugin_entry(const PluginInfo& info);

// A registry list, kept alive as long as the snapshot is. The entries are reached only through a
// snapshot that has a name or is the range of a range-for (which keeps it for the loop):
//   for (const auto& entry : registry::snapshot()) ...
// Dereferencing or iterating a temporary snapshot does not compile, since the list could be freed
// at the end of that expression while a reference into it lives on.
template <class Entry>
class ListSnapshot {
 public:
  using List = std::vector<Entry>;

  // An empty list.
  ListSnapshot() : list_(empty_list()) {}
  // Implicit, so that a source of lists may hand out shared pointers; null counts as an empty list.
  ListSnapshot(std::shared_ptr<const List> list) : list_(list ? std::move(list) : empty_list()) {}

  const List& operator*() const& { return *list_; }
  const List& operator*() const&& = delete;
  const List* operator->() const& { return list_.get(); }
  const List* operator->() const&& = delete;
  typename List::const_iterator begin() const& { return list_->begin(); }
  typename List::const_iterator begin() const&& = delete;
  typename List::const_iterator end() const& { return list_->end(); }
  typename List::const_iterator end() const&& = delete;

  size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  // The same list (not merely equal entries).
  bool operator==(const ListSnapshot& other) const { return list_ == other.list_; }

 private:
  static const std::shared_ptr<const List>& empty_list() {
    static const std::shared_ptr<const List> list = std::make_shared<const List>();
    return list;
  }

  std::shared_ptr<const List> list_;
};

template <class Entry>
class RegistrySlot {
 public:
  using List = std::vector<Entry>;
  using Snapshot = ListSnapshot<Entry>;

  // The current list; an empty one before the first build.
  Snapshot snapshot() const {
    std::shared_lock lock(mutex_);
    return Snapshot(list_);
  }
  // A build without force leaves a stored list with at least one entry in place.
  bool needs_build(bool force) const {
    if (force) return true;
    std::shared_lock lock(mutex_);
    return !list_ || list_->empty();
  }
  void store(List list) {
    auto next = std::make_shared<const List>(std::move(list));
    std::unique_lock lock(mutex_);
    list_.swap(next);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // The previous list is released outside the lock, when its last snapshot goes.
    lock.unlock();
  }
  // Counts the lists stored, so a reader can tell cheaply that the list may have changed.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const List> list_;
  std::atomic<uint64_t> generation_{0};
};

// The kind step: the plugin's entry from its scanned record and descriptive part, or the error
// that leaves it out.
template <class Entry>
using KindStep = std::function<common::Result<Entry>(const ScannedPlugin&, PluginInfo)>;

// Entries of the plugins whose type is `type_text` and language "lua", in scan order; the first
// accepted plugin with an id wins. Every refusal is logged with `kind_word`.
template <class Entry>
std::vector<Entry> collect_entries(const std::vector<ScannedPlugin>& scanned, std::string_view type_text,
                                   std::string_view kind_word, const KindStep<Entry>& kind_step) {
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> seen;
  for (const auto& plugin : scanned) {
    if (plugin.manifest.type != type_text || plugin.manifest.language != "lua") continue;
    if (seen.contains(plugin.manifest.id)) {
      logger::warn(kLogTarget, fmt::format("[plugins] Duplicate {} id; skipping", kind_word),
                   {{"id", plugin.manifest.id}, {"dir", plugin.dir}});
      continue;
    }
    auto entry = kind_step(plugin, build_plugin_info(plugin));
    if (!entry) {
      logger::warn(kLogTarget, fmt::format("[plugins] Failed to load {} plugin", kind_word),
                   {{"dir", plugin.dir}, {"err", entry.error()}});
      continue;
    }
    seen.insert(plugin.manifest.id);
    logger::info(kLogTarget, fmt::format("[plugins] Loaded {} plugin", kind_word),
                 {{"id", plugin.manifest.id}, {"name", plugin.manifest.name}, {"dir", plugin.dir}});
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The whole build of one registry: skipped without force while the slot holds entries.
template <class Entry>
void build_registry(RegistrySlot<Entry>& slot, const std::vector<ScannedPlugin>& scanned, bool force,
                    std::string_view kind_word, const KindStep<Entry>& kind_step) {
  if (!slot.needs_build(force)) return;
  slot.store(collect_entries<Entry>(scanned, kind_word, kind_word, kind_step));
}

}  // namespace plugin::core::registry
