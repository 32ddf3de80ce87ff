#include "plugin/core/lua/native.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugin/core/bootstrap.h"
#include "plugin/core/lua/lua_test_util.h"
#include "support/temp_dir.h"

namespace plugin::core::lua {
namespace {

namespace fs = std::filesystem;
using test_support::run_lua;
using test_support::TempDir;

// Whether the object at `path` is loaded in this process.
bool resident(const fs::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A plugin folder with the C module at its top and its dependency in lib/ under its soname.
class NativeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "lib");
    fs::copy_file(FIXTURE_MODULE_PATH, dir_ / "fixture_module.so");
    fs::copy_file(FIXTURE_DEP_PATH, dep_path_);
    test_support::write_file(dir_ / "broken.so", "not a shared object");
  }

  common::Result<bootstrap::PreparedLuaState> prepare(std::vector<std::string> preload) {
    manifest_.preload_dlls = std::move(preload);
    return bootstrap::prepare_lua_state({"native.ext", dir_.path(), "extensions", &manifest_});
  }

  TempDir dir_;
  fs::path dep_path_ = dir_ / "lib" / FIXTURE_DEP_SONAME;
  PluginNativeManifest manifest_;
};

TEST_F(NativeModuleTest, CModuleLoadsOnlyWithItsDependencyPreloaded) {
  {
    auto state = prepare({});
    ASSERT_TRUE(state) << state.error();
    auto r = run_lua(state->lua.get(), "return require('fixture_module')");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(FIXTURE_DEP_SONAME), std::string::npos) << r.error();
  }
  {
    auto state = prepare({std::string("lib/") + FIXTURE_DEP_SONAME});
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->native_modules.has_value());
    EXPECT_EQ(state->native_modules->preloaded(), std::vector<fs::path>{dep_path_});
    EXPECT_TRUE(resident(dep_path_));
    auto r = run_lua(state->lua.get(), "return require('fixture_module').answer()");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "42");
  }
  // The preloaded object and the module that needed it are gone with the state.
  EXPECT_FALSE(resident(dep_path_));
  EXPECT_FALSE(resident(dir_ / "fixture_module.so"));
}

TEST_F(NativeModuleTest, FailingSecondPreloadLeavesNothingLoaded) {
  auto state = prepare({std::string("lib/") + FIXTURE_DEP_SONAME, "broken.so"});
  ASSERT_FALSE(state);
  const std::string prefix = "dlopen('" + (dir_ / "broken.so").string() + "') failed: ";
  EXPECT_EQ(state.error().substr(0, prefix.size()), prefix) << state.error();
  EXPECT_GT(state.error().size(), prefix.size());
  EXPECT_FALSE(resident(dep_path_));
}

TEST_F(NativeModuleTest, DllDirectoriesAreResolvedAndChecked) {
  fs::create_directories(dir_ / "extra");
  manifest_.dll_dirs = {"extra", "lib/", "missing"};
  auto state = prepare({});
  ASSERT_TRUE(state) << state.error();
  // Existing folders only, defaults first ("bin" does not exist); "lib/" is a path of its own.
  EXPECT_EQ(state->native_modules->dll_directories(),
            (std::vector<fs::path>{dir_ / ".", dir_ / "lib", dir_ / "extra", dir_ / "lib/"}));

  manifest_.dll_dirs = {"ok", ".."};
  auto refused = prepare({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Native DLL path '..' cannot escape the plugin directory");
}

}  // namespace
}  // namespace plugin::core::lua
