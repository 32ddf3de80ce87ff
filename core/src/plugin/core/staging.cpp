#include "plugin/core/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "logger/log.h"
#include "plugin/core/corignore.h"
#include "plugin/core/import.h"
#include "plugin/core/scan.h"

namespace plugin::core::staging {
namespace {

namespace fs = std::filesystem;
using common::directory_at;
constexpr std::string_view kLogTarget = "core_lib::plugin::core::import";

// Beside the store, outside every folder that is scanned for plugins, on the same file system so
// that a copy takes its place by rename.
fs::path staging_root(const PluginPaths& paths) { return paths.plugins_dir.parent_path() / ".plugin-staging"; }

fs::path unique_dir(const PluginPaths& paths, std::string_view hashed, std::string_view kind) {
  static std::atomic<uint64_t> counter{0};
  return staging_root(paths) / fmt::format("{}-{}-{}-{}", hashed, kind, ::getpid(), counter.fetch_add(1));
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Exchanges the two entries at once where the file system can; elsewhere by two renames, with the
// first undone when the second fails.
std::error_code exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  const fs::path aside = a.string() + ".aside";
  std::error_code ec;
  fs::rename(b, aside, ec);
  if (ec) return ec;
  fs::rename(a, b, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(aside, b, ignored);
    return ec;
  }
  fs::rename(aside, a, ec);
  return ec;
}

// The installed data folder as hard links in `dest`, so that the staged folder is the installed
// one plus the package's files without taking room for a second copy. Where a link cannot be
// made, the file is copied.
common::Status link_tree(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  fs::create_directory(dest, ec);
  if (ec) return common::fail(common::os_error_text(ec));
  fs::permissions(dest, fs::status(source, ec).permissions(), ec);
  fs::directory_iterator it(source, ec);
  if (ec) return common::fail(common::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::fail(common::os_error_text(ec));
    const fs::path from = it->path();
    const fs::path to = dest / from.filename();
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return common::fail(common::os_error_text(last_error()));
    if (S_ISDIR(st.st_mode)) {
      if (auto linked = link_tree(from, to); !linked) return linked;
    } else if (S_ISLNK(st.st_mode)) {
      fs::copy_symlink(from, to, ec);
      if (ec) return common::fail(common::os_error_text(ec));
    } else if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
        return common::fail(common::os_error_text(last_error()));
      }
      if (auto copied = import::copy_file_contents(from, to); !copied) return copied;
    }
  }
  if (ec) return common::fail(common::os_error_text(ec));
  return {};
}

}  // namespace

StagedPlugins::StagedPlugins(PluginPaths paths) : paths_(std::move(paths)) {}

StagedPlugins::~StagedPlugins() {
  for (const auto& swap : swaps_) {
    if (!exists_no_follow(swap.staged)) continue;
    if (auto removed = scan::remove_dir_tree(swap.staged, "remove staged plugin copy"); !removed) {
      logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
    }
  }
}

common::Status StagedPlugins::add(const fs::path& plugin_dir, std::string_view id) {
  // A copy that would not load must never replace one that does.
  if (auto loadable = import::check_plugin_dir(plugin_dir); !loadable) return loadable;
  const std::string hashed = hashed_dir_name(id);
  for (const auto& folder : {staging_root(paths_), paths_.plugins_dir}) {
    if (auto made = common::create_dirs(folder); !made) {
      return common::fail(fmt::format("Failed to copy plugin files: {}", made.error()));
    }
  }
  Swap files{unique_dir(paths_, hashed, "new"), paths_.plugins_dir / hashed};
  auto matcher = corignore::load_matcher(plugin_dir);
  auto copied = import::copy_plugin_files(plugin_dir, files.staged, matcher, {"data"});
  swaps_.push_back(std::move(files));
  if (!copied) return common::fail(fmt::format("Failed to copy plugin files: {}", copied.error()));
  if (directory_at(plugin_dir / "data")) {
    if (auto staged = stage_data(plugin_dir / "data", hashed); !staged) {
      return common::fail(fmt::format("Failed to copy plugin data: {}", staged.error()));
    }
  }
  return {};
}

common::Status StagedPlugins::stage_data(const fs::path& source, std::string_view hashed) {
  if (auto made = common::create_dirs(paths_.data_dir); !made) return made;
  Swap data{unique_dir(paths_, hashed, "data"), paths_.data_dir / std::string(hashed)};
  const bool installed = directory_at(data.dest);
  // Something else where the data folder goes is never swapped away.
  if (!installed && exists_no_follow(data.dest)) return common::fail(common::os_error_text(ENOTDIR));
  const fs::path staged = data.staged;
  swaps_.push_back(std::move(data));
  if (installed) {
    if (auto linked = link_tree(swaps_.back().dest, staged); !linked) return linked;
  }
  // A package's file takes the place of the linked one; the installed file is never written.
  return import::copy_dir_recursive(source, staged);
}

common::Status StagedPlugins::swap_in(std::string_view remove_context) {
  for (auto& swap : swaps_) {
    std::error_code ec;
    swap.exchanged = exists_no_follow(swap.dest);
    if (swap.exchanged) {
      ec = exchange(swap.staged, swap.dest);
    } else if (::renameat2(AT_FDCWD, swap.staged.c_str(), AT_FDCWD, swap.dest.c_str(), RENAME_NOREPLACE) != 0) {
      ec = last_error();
      if (ec.value() == EINVAL || ec.value() == ENOSYS || ec.value() == ENOTSUP) {
        ec.clear();
        fs::rename(swap.staged, swap.dest, ec);
      }
    }
    if (!ec) {
      swap.done = true;
      continue;
    }
    // Every copy already in place goes back: the change is made whole or not at all.
    for (auto undo = swaps_.rbegin(); undo != swaps_.rend(); ++undo) {
      if (!undo->done) continue;
      std::error_code ignored;
      if (undo->exchanged) {
        ignored = exchange(undo->staged, undo->dest);
      } else {
        fs::rename(undo->dest, undo->staged, ignored);
      }
      undo->done = false;
    }
    return common::fail(
        fmt::format("Failed to {}: {} (path: {})", remove_context, common::os_error_text(ec), swap.dest.string()));
  }
  return {};
}

common::Status remove_plugin_folder(const PluginPaths& paths, const fs::path& dir, std::string_view context) {
  if (!exists_no_follow(dir)) return {};
  const fs::path gone = unique_dir(paths, dir.filename().string(), "gone");
  std::error_code ec;
  if (common::create_dirs(staging_root(paths))) fs::rename(dir, gone, ec);
  if (ec || exists_no_follow(dir)) return scan::remove_dir_tree(dir, context);
  // Out of the store already: what cannot be removed now is only litter, cleared at the next start.
  if (auto removed = scan::remove_dir_tree(gone, context); !removed) {
    logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
  }
  return {};
}

void remove_leftovers(const PluginPaths& paths) {
  const fs::path root = staging_root(paths);
  if (!exists_no_follow(root)) return;
  if (auto removed = scan::remove_dir_tree(root, "remove staged plugin copies"); !removed) {
    logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
  }
}

}  // namespace plugin::core::staging
