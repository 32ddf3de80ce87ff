#pragma once
// File helpers shared by every settings file: whole-file reads, the temporary-file-then-rename
// write, and the system error texts that go into messages.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes. The error is the
// system's text for the failing write.
Result<void> write_all(int fd, std::string_view bytes);

// Reads a whole file that must hold UTF-8 text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Whether the path's metadata can be read (a missing file, or one behind a missing folder, cannot).
bool metadata_readable(const std::filesystem::path& path);
// Whether a folder is there, links followed; an unreadable path counts as none.
bool directory_at(const std::filesystem::path& path);

// "<dir>/x.json" -> "<dir>/x.json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Where an atomic write stopped, so that callers can word their own messages.
struct WriteFailure {
  enum class Stage { Create, Write, Move } stage;
  std::filesystem::path temporary;
  std::string os_error;
};

// Writes `bytes` to the temporary sibling, then renames it over `target`. A failed write leaves
// the target as it was and removes the temporary file.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               WriteFailure* failure = nullptr);

// One mutex per file path for the whole process, so that read-modify-write-rename sequences on
// one file never interleave (and never share its temporary file).
std::mutex& file_lock(const std::filesystem::path& path);

// Creates a folder and its missing parents; an existing folder is fine.
Result<void> create_dirs(const std::filesystem::path& dir);

}  // namespace common
