#include "lib/system_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <optional>

namespace tevra {
namespace {

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

SystemInfo read_system_info(const std::filesystem::path& os_release) {
  SystemInfo info;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::ifstream in(os_release);
  std::string line;
  while (in && std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    auto key = std::string_view(line).substr(0, eq);
    auto value = unquote(std::string_view(line).substr(eq + 1));
    if (key == "NAME" && !value.empty()) name = value;
    if (key == "VERSION_ID" && !value.empty()) version = value;
  }
  info.os_platform = name.value_or("Linux");
  info.os_version = version.value_or("unknown");
  utsname uts{};
  info.os_build = ::uname(&uts) == 0 && uts.release[0] != '\0' ? std::string(uts.release) : "unknown";
  return info;
}

nlohmann::ordered_json to_json(const SystemInfo& info) {
  return {{"osPlatform", info.os_platform},
          {"osVersion", info.os_version},
          {"osBuild", info.os_build},
          {"arch", info.arch}};
}

}  // namespace tevra
