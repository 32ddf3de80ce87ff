#pragma once
// Plugin folders for tests: a manifest with the required fields and an entry script beside it.

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace test_support {

// The required fields with `extra` members appended (each written with its leading comma).
inline std::string manifest_json(std::string_view id, std::string_view type, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","version":"1.0.0","name":"Name of {}","publisher":"p","type":"{}",)"
                     R"("language":"lua","entry":"init.lua"{}}})",
                     id, id, type, extra);
}

// `dir`/manifest.json with `manifest` and `dir`/init.lua.
inline void write_plugin_dir(const std::filesystem::path& dir, std::string_view manifest) {
  std::filesystem::create_directories(dir);
  write_file(dir / "manifest.json", manifest);
  write_file(dir / "init.lua", "return {}\n");
}

inline void write_plugin(const std::filesystem::path& dir, std::string_view id, std::string_view type,
                         std::string_view extra = "") {
  write_plugin_dir(dir, manifest_json(id, type, extra));
}

}  // namespace test_support
