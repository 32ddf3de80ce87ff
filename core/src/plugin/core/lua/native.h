#pragma once
// Native code of an extension that holds the "native" permission: the folders its C modules are
// loaded from (package.cpath) and the shared objects preloaded before its script runs.
//
// On this system the dynamic loader's search path cannot be extended while the process runs
// (LD_LIBRARY_PATH is read once at start-up), so the manifest's DLL folders are resolved and
// checked but change nothing: a C module finds its dependencies through its own run path, or
// because a library with the same soname was preloaded from the plugin folder.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "common/result.h"
#include "plugin/core/manifest.h"

namespace plugin::core::lua {

// Folder texts that always come before the declared ones.
inline constexpr std::string_view kDefaultModuleDirs[] = {".", "lib"};
inline constexpr std::string_view kDefaultDllDirs[] = {".", "lib", "bin"};

// The defaults and then the declared texts, each resolved against the plugin folder with the
// label "Native <label_word>", duplicates (the same path text, "\" read as "/") dropped after the
// first. Whether a folder exists does not matter. The first resolver error is the error.
common::Result<std::vector<std::filesystem::path>> resolve_native_dirs(const std::filesystem::path& plugin_dir,
                                                                       std::span<const std::string_view> defaults,
                                                                       std::span<const std::string> declared,
                                                                       std::string_view label_word);

// Sets package.cpath to "<dir>/?.so" for every module folder (defaults first), joined by ";",
// followed by the previous value when it is not empty. A folder whose path holds ";" or "?" (which
// the search path cannot carry) fails with "Failed to encode loader path '<path>': <reason>".
common::Status set_native_cpath(lua_State* L, const std::filesystem::path& plugin_dir,
                                const PluginNativeManifest& manifest);

// The shared objects preloaded for one state, closed in reverse order on destruction (or release).
class NativeModuleHandles {
 public:
  NativeModuleHandles() = default;
  NativeModuleHandles(NativeModuleHandles&& other) noexcept;
  NativeModuleHandles& operator=(NativeModuleHandles&& other) noexcept;
  NativeModuleHandles(const NativeModuleHandles&) = delete;
  NativeModuleHandles& operator=(const NativeModuleHandles&) = delete;
  ~NativeModuleHandles();

  // The existing DLL folders of the manifest, in order (informational; see the note above).
  const std::vector<std::filesystem::path>& dll_directories() const { return dll_directories_; }
  // The preloaded objects, in load order.
  const std::vector<std::filesystem::path>& preloaded() const { return preloaded_paths_; }

  // Closes every preloaded object, last first; a second call does nothing.
  void release() noexcept;

 private:
  friend common::Result<NativeModuleHandles> load_native_modules(const std::filesystem::path&,
                                                                 const PluginNativeManifest&);
  std::vector<std::filesystem::path> dll_directories_;
  std::vector<void*> modules_;
  std::vector<std::filesystem::path> preloaded_paths_;
};

// Resolves the DLL folders (defaults ".", "lib", "bin", then `dll_dirs`; label "Native DLL") and
// then opens each `preload_dlls` entry in order with RTLD_NOW | RTLD_LOCAL, so that C modules that
// need them by soname find them. Errors: the resolver's text (label "Native preload DLL" for the
// preload entries), "Declared preload DLL '<path>' does not exist", "dlopen('<path>') failed:
// <reason>". On an error the objects already opened are closed again.
common::Result<NativeModuleHandles> load_native_modules(const std::filesystem::path& plugin_dir,
                                                        const PluginNativeManifest& manifest);

}  // namespace plugin::core::lua
