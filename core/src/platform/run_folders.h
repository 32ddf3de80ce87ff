#pragma once
// Folders in the temporary folder that belong to one run of Core: a package import's, the tray's
// icons. A run that ends in order removes its own; a killed one cannot, so a later Core removes
// those no running Core owns. Two marks tell who owns a folder. Its owner holds a lock on it for
// as long as it runs, which every process sharing the folder sees, in any pid namespace. Its name
// holds the owner's process id and when that process started, which tells within one pid namespace
// also for versions that took no lock.

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace platform::run_folders {

// A run folder and a lock on it that this process holds: its owner's for the owner's life, a
// clean-up's while it removes the folder.
struct Folder {
  std::filesystem::path path;
  common::UniqueFd lock{-1};
};

// Creates "<root>/<prefix><pid>-<start>-<middle>XXXXXX" for this process and locks it: mkdtemp
// gives it mode 0700 and six random letters that no other user can guess or take first. `start` is
// when the process started, in clock ticks since boot (0 when that cannot be read: the folder is
// then judged by its id alone); `middle` is decimal numbers, each followed by '-'. The error is the
// system's text.
common::Result<Folder> create(const std::filesystem::path& root, std::string_view prefix, std::string_view middle = {});

// What the numbers at the front of a name say of its owner.
enum class Owner {
  ProcessAndStart,  // "<pid>-<start>-", as `create` names folders
  Process,          // "<pid>-", as earlier versions did
  None,             // nothing: only a lock held on the folder tells
};

// One form a kind of run folder is named in: the prefix, `numbers` decimal numbers each followed
// by '-', and six random letters, nothing more.
struct Form {
  int numbers = 0;
  Owner owner = Owner::None;
  // When not 0, how many digits the first number has (a time in milliseconds has 13), so that a
  // name without an owner is not taken for another such as "...-2024-05-backup".
  size_t first_digits = 0;
  // For names that alone cannot tell Core's folder from another: whether the folder holds only
  // what Core puts there.
  bool (*holds_only_ours)(const std::filesystem::path& folder) = nullptr;
};

// Hands each folder directly under `root` named `prefix` and one of `forms`, that belongs to this
// user and that no running process owns (what killed runs left behind), to `take`, locked so that
// no run takes it up while `take` removes it; `take` returns false to end the walk. Each folder's
// descriptor is closed before the next is judged: however many there are, the walk holds only its
// listing of `root` and one folder open. Links, files, other names and folders whose owner cannot
// be told for sure are never handed over.
void for_each_left_over(const std::filesystem::path& root, std::string_view prefix, std::span<const Form> forms,
                        const std::function<bool(const Folder&)>& take);

}  // namespace platform::run_folders
