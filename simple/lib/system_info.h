#pragma once
// What get_system_info reports about the machine.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tevra {

struct SystemInfo {
  std::string os_platform;  // os-release NAME, else "Linux"
  std::string os_version;   // os-release VERSION_ID, else "unknown"
  std::string os_build;     // the kernel release, else "unknown"
  std::string arch = "x86_64";
};

// Never fails: what cannot be read takes its fallback. Values may be quoted as the file format
// allows ("..." or '...', with backslash escapes inside double quotes).
SystemInfo read_system_info(const std::filesystem::path& os_release = "/etc/os-release");
nlohmann::ordered_json to_json(const SystemInfo& info);

}  // namespace tevra
