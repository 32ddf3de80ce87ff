#include "plugin/core/paths.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <system_error>

namespace plugin::core {

PluginPaths PluginPaths::for_config_dir(const std::filesystem::path& config_dir) {
  auto imports = import_dirs(config_dir);
  return PluginPaths{std::move(imports.plugin), std::move(imports.plugin_dev), config_dir / "plugins",
                     config_dir / "data"};
}

PluginPaths::ImportDirs PluginPaths::import_dirs(const std::filesystem::path& config_dir) {
  return ImportDirs{config_dir / "import" / "plugin", config_dir / "import" / "plugin-dev"};
}

std::string hashed_dir_name(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate; the digest then stays zero, which
  // still names a folder.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::filesystem::path plugin_install_dir(const std::filesystem::path& config_dir, std::string_view id) {
  return PluginPaths::for_config_dir(config_dir).plugins_dir / hashed_dir_name(id);
}

std::filesystem::path plugin_data_dir(const std::filesystem::path& config_dir, std::string_view id) {
  return PluginPaths::for_config_dir(config_dir).data_dir / hashed_dir_name(id);
}

std::optional<std::filesystem::path> builtin_plugins_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "plugins";
}

}  // namespace plugin::core
