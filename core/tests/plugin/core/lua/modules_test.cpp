#include "plugin/core/lua/modules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/core/bootstrap.h"
#include "plugin/core/lua/lua_test_util.h"
#include "support/temp_dir.h"

namespace plugin::core::lua {
namespace {

namespace fs = std::filesystem;
using test_support::run_lua;
using test_support::TempDir;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

TEST(ResolveModuleTest, SearchOrderInsideThePluginFolder) {
  struct Case {
    std::vector<std::string> files;  // created before the search
    std::vector<std::string> dirs;   // folders created before the search
    std::string found;               // empty: not found
  };
  const std::vector<Case> cases = {
      {{"util/strings.lua", "util/strings/init.lua", "lib/util/strings.lua", "lib/util/strings/init.lua"},
       {},
       "util/strings.lua"},
      {{"util/strings/init.lua", "lib/util/strings.lua", "lib/util/strings/init.lua"}, {}, "util/strings/init.lua"},
      {{"lib/util/strings.lua", "lib/util/strings/init.lua"}, {}, "lib/util/strings.lua"},
      {{"lib/util/strings/init.lua"}, {}, "lib/util/strings/init.lua"},
      // Only regular files count.
      {{"lib/util/strings.lua"}, {"util/strings.lua"}, "lib/util/strings.lua"},
      {{"util.strings.lua", "strings.lua"}, {}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) put(dir / f, "return 1");
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    auto result = resolve_module(dir.path(), "util.strings");
    if (c.found.empty()) {
      ASSERT_TRUE(std::holds_alternative<ModuleNotFound>(result));
      EXPECT_EQ(std::get<ModuleNotFound>(result).tried,
                "\n\tno file '" + (dir / "util/strings.lua").string() + "'\n\tno file '" +
                    (dir / "util/strings/init.lua").string() + "'\n\tno file '" +
                    (dir / "lib/util/strings.lua").string() + "'\n\tno file '" +
                    (dir / "lib/util/strings/init.lua").string() + "'");
    } else {
      ASSERT_TRUE(std::holds_alternative<ModuleFound>(result)) << c.found;
      EXPECT_EQ(std::get<ModuleFound>(result).path, dir / c.found);
    }
  }
}

TEST(ResolveModuleTest, NameForms) {
  TempDir dir;
  put(dir / "a/b.lua", "return 1");
  for (const char* name : {"a.b", "a\\b", "  a.b\t", "/a/b/", "a.b.", "..a.b"}) {
    SCOPED_TRACE(name);
    auto result = resolve_module(dir.path(), name);
    ASSERT_TRUE(std::holds_alternative<ModuleFound>(result));
    EXPECT_EQ(std::get<ModuleFound>(result).path, dir / "a/b.lua");
  }
  for (const char* name : {"", "...", "//", "   ", "\\.", " ./. "}) {
    SCOPED_TRACE(name);
    auto result = resolve_module(dir.path(), name);
    ASSERT_TRUE(std::holds_alternative<ModuleNotFound>(result));
    EXPECT_EQ(std::get<ModuleNotFound>(result).tried, "");
  }
  auto drive = resolve_module(dir.path(), "C:evil");
  ASSERT_TRUE(std::holds_alternative<ModuleError>(drive));
  EXPECT_EQ(std::get<ModuleError>(drive).message,
            "Lua module path 'C:evil.lua' must stay relative to the plugin directory");
}

class RequireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto prepared = bootstrap::prepare_lua_state({"test.plugin", dir_.path(), "plugins", nullptr});
    ASSERT_TRUE(prepared) << prepared.error();
    prepared_.emplace(std::move(*prepared));
  }
  lua_State* L() { return prepared_->lua.get(); }

  TempDir dir_;
  std::optional<bootstrap::PreparedLuaState> prepared_;
};

TEST_F(RequireTest, FindsPluginModulesAndPassesTheName) {
  put(dir_ / "lib/util/color.lua", "return { name = ..., data = select(2, ...) }");
  auto r = run_lua(L(), "local m = require('util.color') return m.name, m.data, require('util.color') == m");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "util.color\tnil\ttrue");
}

TEST_F(RequireTest, NotFoundMessageListsThePluginPathsAfterPreload) {
  auto r = run_lua(L(), "return select(2, pcall(require, 'nothere'))");
  ASSERT_TRUE(r) << r.error();
  std::string expected = "module 'nothere' not found:\n\tno field package.preload['nothere']";
  for (const char* candidate : {"nothere.lua", "nothere/init.lua", "lib/nothere.lua", "lib/nothere/init.lua"}) {
    expected += "\n\tno file '" + (dir_ / candidate).string() + "'";
  }
  expected += "\n\tno file '";  // Lua's own path searcher comes next
  EXPECT_EQ(r->substr(0, expected.size()), expected) << *r;
  EXPECT_NE(r->find("can't load C modules in safe mode"), std::string::npos) << *r;
}

TEST_F(RequireTest, EmptyNameGoesOnToTheNextSearcher) {
  auto r = run_lua(L(), "return select(2, pcall(require, '...'))");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->find("module '...' not found:\n\tno field package.preload['...']\n\tno file '"), 0u) << *r;
}

TEST_F(RequireTest, DrivePrefixedNameRaises) {
  put(dir_ / "C:evil.lua", "return 1");
  auto r = run_lua(L(), "return select(2, pcall(require, 'C:evil'))");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Lua module path 'C:evil.lua' must stay relative to the plugin directory");
}

TEST_F(RequireTest, PreloadWinsAndPackagePathComesAfterThePluginFolder) {
  TempDir elsewhere;
  put(elsewhere / "shared.lua", "return 'from package.path'");
  put(elsewhere / "only.lua", "return 'only on package.path'");
  put(dir_ / "shared.lua", "return 'from the plugin'");
  put(dir_ / "pre.lua", "return 'from the plugin'");
  auto r = run_lua(L(), "package.path = '" + (elsewhere / "?.lua").string() + R"('
    package.preload.pre = function() return 'preloaded' end
    return (require('pre')), (require('shared')), (require('only')))");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "preloaded\tfrom the plugin\tonly on package.path");
}

TEST_F(RequireTest, SyntaxErrorNamesTheModuleFile) {
  put(dir_ / "broken.lua", "return {\n");
  auto r = run_lua(L(), "return select(2, pcall(require, 'broken'))");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->find((dir_ / "broken.lua").string() + ":2:"), 0u) << *r;
}

TEST_F(RequireTest, SearcherTakesStringsAndNumbersOnly) {
  put(dir_ / "42.lua", "return 'number module'");
  auto r = run_lua(L(), R"(
    local searcher = package.searchers[2]
    local ok, err = pcall(searcher, {})
    return require(42), ok, err)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("number module\tfalse\tbad argument #1"), std::string::npos) << *r;
}

}  // namespace
}  // namespace plugin::core::lua
