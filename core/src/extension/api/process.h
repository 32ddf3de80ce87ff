#pragma once
// The child processes of one extension run, addressed by handles that count from 1. Each child is
// held by its pidfd until its entry is removed, so no call ever reaches a process that merely
// reused its pid.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/spawn.h"

namespace plugin::extension::api {

class ExtensionProcessTable {
 public:
  ExtensionProcessTable() = default;
  ExtensionProcessTable(const ExtensionProcessTable&) = delete;
  ExtensionProcessTable& operator=(const ExtensionProcessTable&) = delete;

  // Standard streams on /dev/null, a program name looked up in $PATH; no other descriptor of
  // Core reaches the child.
  common::Result<uint64_t> spawn(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string>& working_dir);
  common::Result<bool> is_alive(int64_t handle);
  // Removes the entry, then ends and reaps the child.
  common::Status kill(int64_t handle);
  void kill_all();

 private:
  std::mutex mutex_;
  std::map<uint64_t, platform::OwnedChild> children_;
  uint64_t next_handle_ = 1;
};

}  // namespace plugin::extension::api
