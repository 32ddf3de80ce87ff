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

// A file so deep below `dir` that its path has `length` characters: copying the plugin to a folder
// whose path is longer than `dir`'s fails there with "File name too long", after the shallower
// files were copied.
inline void write_deep_file(const std::filesystem::path& dir, size_t length) {
  std::filesystem::path p = dir;
  while (p.string().size() + 1 + 200 + 1 + 100 < length) p /= std::string(200, 'd');
  std::filesystem::create_directories(p);
  write_file(p / std::string(length - p.string().size() - 1, 'f'), "x");
}

}  // namespace test_support
