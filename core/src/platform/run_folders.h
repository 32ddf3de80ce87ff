#pragma once
// Folders in the temporary folder that belong to one run of Core: a package import's, the tray's
// icons. A run that ends in order removes its own; a killed one cannot, so a later Core removes
// those no running process owns. A folder's name says who owns it: the process id, and when that
// process started, so the folder is kept while its process runs and known as left over once its
// id has gone to another process (ids are handed out again, in a restarted container from the
// same low numbers).

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform::run_folders {

// Creates "<root>/<prefix><pid>-<start>-<middle>XXXXXX" for this process: mkdtemp gives it mode
// 0700 and random letters that no other user can guess or take first. `start` is when the process
// started, in clock ticks since boot (0 when that cannot be read: the folder is then judged by its
// id alone). The error is the system's text.
common::Result<std::filesystem::path> create(const std::filesystem::path& root, std::string_view prefix,
                                             std::string_view middle = {});

// The folders directly under `root` whose names begin with `prefix`, that belong to this user and
// to no running process: what killed runs left behind. A name without an owner (as earlier
// versions made them) is left over too. Links and files are never listed, nor a folder whose
// owner cannot be told for sure.
std::vector<std::filesystem::path> left_over(const std::filesystem::path& root, std::string_view prefix);

}  // namespace platform::run_folders
