#include "plugin/core/lua/native.h"

#include <dlfcn.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "plugin/core/lua/state.h"
#include "plugin/core/registry.h"

namespace plugin::core::lua {

common::Result<std::vector<std::filesystem::path>> resolve_native_dirs(const std::filesystem::path& plugin_dir,
                                                                       std::span<const std::string_view> defaults,
                                                                       std::span<const std::string> declared,
                                                                       std::string_view label_word) {
  std::string label = fmt::format("Native {}", label_word);
  std::vector<std::filesystem::path> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view text) -> common::Status {
    auto path = registry::resolve_plugin_path(plugin_dir, text, label);
    if (!path) return std::move(path).take_error();
    // File names are case-sensitive here, so only the separators are normalised.
    std::string key = path->string();
    std::replace(key.begin(), key.end(), '\\', '/');
    if (seen.insert(std::move(key)).second) out.push_back(std::move(*path));
    return {};
  };
  for (auto text : defaults) {
    if (auto s = add(text); !s) return std::move(s).take_error();
  }
  for (const auto& text : declared) {
    if (auto s = add(text); !s) return std::move(s).take_error();
  }
  return out;
}

common::Status set_native_cpath(lua_State* L, const std::filesystem::path& plugin_dir,
                                const PluginNativeManifest& manifest) {
  auto dirs = resolve_native_dirs(plugin_dir, kDefaultModuleDirs, manifest.module_dirs, "module");
  if (!dirs) return std::move(dirs).take_error();
  std::string entries;
  for (const auto& dir : *dirs) {
    std::string text = dir.string();
    if (text.find_first_of(";?") != std::string::npos) {
      return common::fail(fmt::format("Failed to encode loader path '{}': {}", text,
                                      "the path holds ';' or '?', which a Lua search path cannot carry"));
    }
    if (!entries.empty()) entries.push_back(';');
    entries += text;
    if (text.empty() || text.back() != '/') entries.push_back('/');
    entries += "?.so";
  }
  return protected_call(L, 0, [&](lua_State* L) {
    if (lua_getglobal(L, "package") != LUA_TTABLE) return luaL_error(L, "the package library is not open");
    std::string cpath = entries;
    if (lua_getfield(L, -1, "cpath") == LUA_TSTRING) {
      size_t len = 0;
      const char* previous = lua_tolstring(L, -1, &len);
      if (len > 0) {
        if (!cpath.empty()) cpath.push_back(';');
        cpath.append(previous, len);
      }
    }
    lua_pop(L, 1);
    lua_pushlstring(L, cpath.data(), cpath.size());
    lua_setfield(L, -2, "cpath");
    return 0;
  });
}

NativeModuleHandles::NativeModuleHandles(NativeModuleHandles&& other) noexcept
    : dll_directories_(std::move(other.dll_directories_)),
      modules_(std::exchange(other.modules_, {})),
      preloaded_paths_(std::move(other.preloaded_paths_)) {}

NativeModuleHandles& NativeModuleHandles::operator=(NativeModuleHandles&& other) noexcept {
  if (this != &other) {
    release();
    dll_directories_ = std::move(other.dll_directories_);
    modules_ = std::exchange(other.modules_, {});
    preloaded_paths_ = std::move(other.preloaded_paths_);
  }
  return *this;
}

NativeModuleHandles::~NativeModuleHandles() { release(); }

void NativeModuleHandles::release() noexcept {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) dlclose(*it);
  modules_.clear();
  preloaded_paths_.clear();
  dll_directories_.clear();
}

common::Result<NativeModuleHandles> load_native_modules(const std::filesystem::path& plugin_dir,
                                                        const PluginNativeManifest& manifest) {
  auto dirs = resolve_native_dirs(plugin_dir, kDefaultDllDirs, manifest.dll_dirs, "DLL");
  if (!dirs) return std::move(dirs).take_error();
  NativeModuleHandles handles;
  for (auto& dir : *dirs) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) handles.dll_directories_.push_back(std::move(dir));
  }
  // On an early return `handles` closes what was opened so far, last first.
  for (const auto& entry : manifest.preload_dlls) {
    auto path = registry::resolve_plugin_path(plugin_dir, entry, "Native preload DLL");
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec)) {
      return common::fail(fmt::format("Declared preload DLL '{}' does not exist", path->string()));
    }
    dlerror();
    void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      return common::fail(fmt::format("dlopen('{}') failed: {}", path->string(), reason ? reason : "unknown error"));
    }
    handles.modules_.push_back(handle);
    handles.preloaded_paths_.push_back(std::move(*path));
  }
  return handles;
}

}  // namespace plugin::core::lua
