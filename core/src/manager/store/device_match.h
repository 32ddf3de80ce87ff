#pragma once
// Which stored device files belong to a device being rebound.
//
// A file belongs to the device whose identity key its aliases name (or, without any such file,
// whose device path it has seen). Identical devices share one identity key; each has a file of
// its own, told from the others' by where the device was plugged in: a file stored under a
// located key ("<key>_at_<location>") is at home at that location, any other at the location of
// its last seen device path. A device bound earlier in this run keeps its file; else it takes, in
// this order:
//   1. a file at home where the device is now;
//   2. a file that is at home where no identical device present now is (a device that moved):
//      the one last seen on the device's path first, then one under a plain key, then the newest;
//   3. nothing: it starts afresh under its own id.
// A file that another present device is bound to is never taken. Only files that stand for one
// device are folded together: the files under plain keys, or the files matched by path.

#include <string>
#include <string_view>
#include <vector>

#include "manager/store/device_store.h"

namespace manager::store {

struct DeviceFileChoice {
  // The primary (whose key the device takes) first, then the files folded into it and archived.
  std::vector<const StoredDeviceConfig*> files;
  // The primary's key; without files, the id the device's new file gets: `device_id` unless
  // another present device is bound to it or a stored file has it, else the located key.
  std::string key;
};

DeviceFileChoice choose_device_files(const DeviceConfigIndex& index, const DeviceConfigMergeRequest& request,
                                     std::string_view device_id);

}  // namespace manager::store
