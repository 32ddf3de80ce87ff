#include "plugin/core/import.h"

#include <lua.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugin/support/plugin_fixture.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace import = plugin::core::import;
using plugin::core::hashed_dir_name;
using plugin::core::PluginPaths;
using plugin::core::RegistryIndex;
using plugin::core::RegistrySource;
using test_support::read_file;
using test_support::write_deep_file;
using test_support::write_file;
using test_support::write_plugin;

// `source` compiled to Lua's precompiled form.
std::string precompiled(const char* source) {
  std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
  EXPECT_EQ(luaL_loadstring(state.get(), source), LUA_OK);
  std::string out;
  lua_dump(
      state.get(),
      [](lua_State*, const void* bytes, size_t size, void* sink) {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(bytes), size);
        return 0;
      },
      &out, 0);
  return out;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::capture_log().take();
    import::ensure_plugin_dirs(paths);
  }

  std::vector<std::string> run() {
    progress.clear();
    auto outcomes = import::import_pending_plugins(
        paths, [this](const runtime::PluginImportProgressDto& r) { progress.push_back(runtime::to_json(r).dump()); });
    index = plugin::core::registry_index::load_registry_index(paths.plugins_dir);
    std::vector<std::string> out;
    for (const auto& o : outcomes) out.push_back(o.plugin_id + (o.success ? ":ok" : ":" + o.error.value_or("?")));
    return out;
  }

  fs::path installed(std::string_view id) const { return paths.plugins_dir / hashed_dir_name(id); }
  fs::path data(std::string_view id) const { return paths.data_dir / hashed_dir_name(id); }
  fs::path base() const { return tmp.path() / "config"; }
  // What the staging folder holds besides the room kept for a change's record and the last number.
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base() / ".plugin-staging", ec)) {
      const std::string name = entry.path().filename().string();
      if (name != "spare" && name != "counter") names.push_back(name);
    }
    return names;
  }

  test_support::TempDir tmp;
  PluginPaths paths = PluginPaths::for_config_dir(tmp.path() / "config");
  RegistryIndex index;
  std::vector<std::string> progress;
};

TEST_F(ImportTest, OnePluginReportsFourTimesAndLeavesTheDropFolder) {
  write_plugin(paths.import_plugin_dir / "one", "fx.one", "effect");
  EXPECT_EQ(run(), std::vector<std::string>{"fx.one:ok"});
  EXPECT_EQ(
      progress,
      (std::vector<std::string>{
          R"({"completed":0,"failed":0,"succeeded":0,"supportsRetry":false,"total":1})",
          R"({"completed":0,"currentPluginId":"fx.one","failed":0,"succeeded":0,"supportsRetry":false,"total":1})",
          R"({"completed":1,"currentPluginId":"fx.one","failed":0,"succeeded":1,"supportsRetry":false,"total":1})",
          R"({"completed":1,"failed":0,"succeeded":1,"supportsRetry":false,"total":1})",
      }));
  EXPECT_TRUE(fs::exists(installed("fx.one") / "manifest.json"));
  EXPECT_FALSE(fs::exists(paths.import_plugin_dir / "one"));
  auto saved = plugin::core::registry_index::load_registry_index(paths.plugins_dir);
  ASSERT_TRUE(saved.plugins.contains("fx.one"));
  EXPECT_EQ(saved.plugins.at("fx.one").source, RegistrySource::Import);
  EXPECT_EQ(saved.plugins.at("fx.one").hashed_dir, hashed_dir_name("fx.one"));
  EXPECT_EQ(saved.plugins.at("fx.one").type, "effect");
  EXPECT_TRUE(saved.plugins.at("fx.one").imported_at.has_value());
}

TEST_F(ImportTest, NothingWaitingReportsNothingAndWritesNoIndex) {
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(progress.empty());
  EXPECT_FALSE(fs::exists(paths.plugins_dir / "registry.json"));
}

TEST_F(ImportTest, AFailureThenASuccessClearsTheLastError) {
  // The drop folder is imported before the development folder, which fixes the order.
  write_plugin(paths.import_plugin_dir / "bad", "fx.bad", "effect");
  write_deep_file(paths.import_plugin_dir / "bad", 4080);
  write_plugin(paths.import_plugin_dev_dir / "good", "fx.good", "effect");
  auto outcomes = run();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].starts_with("fx.bad:Failed to copy plugin files: ")) << outcomes[0];
  EXPECT_EQ(outcomes[1], "fx.good:ok");
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_NE(progress[2].find(R"("lastError":"Failed to copy plugin files: )"), std::string::npos) << progress[2];
  EXPECT_EQ(progress[4],
            R"({"completed":2,"currentPluginId":"fx.good","failed":1,"succeeded":1,"supportsRetry":false,"total":2})");
  // The failed plugin stays for the next run, leaves no partial copy and no entry.
  EXPECT_TRUE(fs::exists(paths.import_plugin_dir / "bad" / "manifest.json"));
  EXPECT_FALSE(fs::exists(installed("fx.bad")));
  EXPECT_FALSE(index.plugins.contains("fx.bad"));
}

TEST_F(ImportTest, FailedCopyKeepsThePreviousInstall) {
  write_plugin(paths.import_plugin_dir / "p", "fx.p", "effect");
  write_file(paths.import_plugin_dir / "p" / "v1.txt", "1");
  ASSERT_EQ(run(), std::vector<std::string>{"fx.p:ok"});
  write_plugin(paths.import_plugin_dir / "p", "fx.p", "effect");
  write_deep_file(paths.import_plugin_dir / "p", 4080);
  auto outcomes = run();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].starts_with("fx.p:Failed to copy plugin files: ")) << outcomes[0];
  EXPECT_EQ(read_file(installed("fx.p") / "v1.txt"), "1");
  // Nothing half-copied is left anywhere: the store holds the install and the registry only.
  std::vector<std::string> store;
  for (const auto& e : fs::directory_iterator(paths.plugins_dir)) store.push_back(e.path().filename().string());
  std::sort(store.begin(), store.end());
  EXPECT_EQ(store, (std::vector<std::string>{hashed_dir_name("fx.p"), "registry.json"}));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

// A copy the registries would not load never replaces the installed one: the update is refused
// with its reason, the installed copy and its entry stay, and the source waits for a mended copy.
TEST_F(ImportTest, AnUpdateThatWouldNotLoadIsRefusedAndThePreviousInstallStays) {
  struct Case {
    const char* type;
    const char* extra;  // manifest members of the broken update
    const char* reason;
  };
  const Case cases[] = {
      {"effect", R"(,"params":[{"key":"k","label":"L","kind":"wheel"}])", "Unsupported param kind 'wheel'"},
      {"controller", "", "Controller plugin manifest missing 'match' section"},
      {"extension", R"(,"page_url":"file:///x")", "Extension page_url must use http:// or https:// scheme"},
      {"effect", R"(,"language":"python")", "unsupported language 'python'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string id = std::string("u.") + c.type;
    const auto source = paths.import_plugin_dir / "u";
    const std::string good = std::string(c.type) == "controller" ? R"(,"match":{"protocol":"hid"})" : "";
    write_plugin(source, id, c.type, good);
    write_file(source / "v1.txt", "1");
    ASSERT_EQ(run(), std::vector<std::string>{id + ":ok"});
    auto entry = index.plugins.at(id);

    fs::remove(source / "v1.txt");
    std::string manifest = test_support::manifest_json(id, c.type, c.extra);
    if (std::string_view(c.extra).find("language") != std::string_view::npos) {
      manifest.replace(manifest.find(R"("language":"lua",)"), 17, "");
    }
    test_support::write_plugin_dir(source, manifest);
    auto outcomes = run();
    ASSERT_EQ(outcomes.size(), 1u);
    const std::string refused = id + ":Plugin '" + id + "' would not load: " + c.reason;
    EXPECT_EQ(outcomes[0].substr(0, refused.size()), refused);
    EXPECT_EQ(read_file(installed(id) / "v1.txt"), "1");
    EXPECT_EQ(index.plugins.at(id).imported_at, entry.imported_at);
    EXPECT_TRUE(fs::exists(source / "manifest.json"));
    fs::remove_all(source);
  }
}

// The entry script is compiled as its state will run it, and an update that does not compile is
// refused with the compiler's message; the installed copy and its entry stay.
TEST_F(ImportTest, AnUpdateWhoseEntryScriptDoesNotCompileIsRefused) {
  struct Case {
    const char* type;
    const char* extra;    // manifest members
    std::string script;   // of the update
    const char* refusal;  // how the text after "would not load: " begins ("{}": the script's path); "": taken
  };
  const std::string binary = precompiled("return {}");
  const char* binary_refused = "syntax error: attempt to load a binary chunk (mode is 't')";
  const Case cases[] = {
      {"effect", "", "return {\n  on_tick = function(\n", "syntax error: {}:3:"},
      {"controller", R"(,"match":{"protocol":"hid"})", "local M = {\nreturn M\n", "syntax error: {}:2:"},
      {"extension", "", "return { on_page_message = function(v) v.x = end }\n", "syntax error: {}:1:"},
      // Precompiled chunks only where the state takes them: an extension with "native".
      {"effect", "", binary, binary_refused},
      {"extension", "", binary, binary_refused},
      {"extension", R"(,"permissions":["native"])", binary, ""},
      // A script that is one expression compiles as the state runs it.
      {"effect", "", "{ on_tick = function() end }\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.extra + " " + c.script);
    const std::string id = std::string("c.") + c.type;
    const auto source = paths.import_plugin_dir / "c";
    write_plugin(source, id, c.type, c.extra);
    write_file(source / "v1.txt", "1");
    ASSERT_EQ(run(), std::vector<std::string>{id + ":ok"});
    auto entry = index.plugins.at(id);

    fs::remove(source / "v1.txt");
    write_plugin(source, id, c.type, c.extra);
    write_file(source / "init.lua", c.script);
    auto outcomes = run();
    ASSERT_EQ(outcomes.size(), 1u);
    if (*c.refusal == '\0') {
      EXPECT_EQ(outcomes[0], id + ":ok");
    } else {
      const std::string refused = id + ":Plugin '" + id + "' would not load: " +
                                  fmt::format(fmt::runtime(c.refusal), (source / "init.lua").string());
      EXPECT_EQ(outcomes[0].substr(0, refused.size()), refused);
      EXPECT_EQ(read_file(installed(id) / "v1.txt"), "1");
      EXPECT_EQ(index.plugins.at(id).imported_at, entry.imported_at);
      EXPECT_TRUE(fs::exists(source / "init.lua"));
    }
    fs::remove_all(source);
    fs::remove_all(installed(id));
  }
}

TEST_F(ImportTest, SameIdInBothFoldersEndsWithTheDevelopmentCopy) {
  write_plugin(paths.import_plugin_dir / "a", "fx.same", "effect");
  write_file(paths.import_plugin_dir / "a" / "from.txt", "drop");
  write_plugin(paths.import_plugin_dev_dir / "a", "fx.same", "effect");
  write_file(paths.import_plugin_dev_dir / "a" / "from.txt", "dev");
  EXPECT_EQ(run(), (std::vector<std::string>{"fx.same:ok", "fx.same:ok"}));
  EXPECT_NE(progress.front().find(R"("total":2)"), std::string::npos);
  EXPECT_EQ(read_file(installed("fx.same") / "from.txt"), "dev");
  EXPECT_EQ(index.plugins.at("fx.same").source, RegistrySource::ImportDev);
  EXPECT_FALSE(fs::exists(paths.import_plugin_dir / "a"));
  EXPECT_TRUE(fs::exists(paths.import_plugin_dev_dir / "a"));
}

TEST_F(ImportTest, DataIsMergedAndNestedDataFoldersAreCopiedNowhere) {
  write_file(data("fx.d") / "own.json", "kept");
  write_file(data("fx.d") / "settings.json", "old");
  auto dir = paths.import_plugin_dir / "d";
  write_plugin(dir, "fx.d", "effect");
  write_file(dir / "data" / "settings.json", "new");
  write_file(dir / "lib" / "data" / "inner.txt", "x");
  write_file(dir / "lib" / "code.lua", "x");
  fs::create_directories(dir / "Data");
  write_file(dir / "Data" / "cap.txt", "x");
  EXPECT_EQ(run(), std::vector<std::string>{"fx.d:ok"});
  EXPECT_EQ(read_file(data("fx.d") / "own.json"), "kept");
  EXPECT_EQ(read_file(data("fx.d") / "settings.json"), "new");
  EXPECT_FALSE(fs::exists(installed("fx.d") / "data"));
  EXPECT_FALSE(fs::exists(installed("fx.d") / "lib" / "data"));
  EXPECT_TRUE(fs::exists(installed("fx.d") / "lib" / "code.lua"));
  EXPECT_TRUE(fs::exists(installed("fx.d") / "Data" / "cap.txt"));
}

// A plugin whose data cannot be copied is not imported at all: its files stay as they were, and
// its source waits for the next run.
TEST_F(ImportTest, FailedDataCopyImportsNothingAndKeepsTheSourceForTheNextRun) {
  write_plugin(paths.import_plugin_dir / "old", "fx.k", "effect");
  write_file(paths.import_plugin_dir / "old" / "v1.txt", "1");
  ASSERT_EQ(run(), std::vector<std::string>{"fx.k:ok"});
  // A file where the data folder must go makes the data copy fail.
  write_file(data("fx.k"), "in the way");
  auto dir = paths.import_plugin_dir / "k";
  write_plugin(dir, "fx.k", "effect");
  write_file(dir / "data" / "settings.json", "{}");
  EXPECT_EQ(run(), std::vector<std::string>{"fx.k:Failed to copy plugin data: Not a directory (os error 20)"});
  EXPECT_TRUE(fs::exists(installed("fx.k") / "v1.txt"));
  EXPECT_EQ(read_file(data("fx.k")), "in the way");
  EXPECT_TRUE(fs::exists(dir / "data" / "settings.json"));
  fs::remove(data("fx.k"));
  EXPECT_EQ(run(), std::vector<std::string>{"fx.k:ok"});
  EXPECT_EQ(read_file(data("fx.k") / "settings.json"), "{}");
  EXPECT_FALSE(fs::exists(installed("fx.k") / "v1.txt"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(ImportTest, LinksAndSpecialFilesAreSkippedWithAWarning) {
  write_file(tmp / "secret.txt", "outside");
  auto dir = paths.import_plugin_dir / "l";
  write_plugin(dir, "fx.l", "effect");
  fs::create_symlink(tmp / "secret.txt", dir / "link.txt");
  fs::create_directory_symlink(tmp.path(), dir / "linkdir");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(run(), std::vector<std::string>{"fx.l:ok"});
  EXPECT_TRUE(fs::exists(installed("fx.l") / "init.lua"));
  for (const char* name : {"link.txt", "linkdir", "pipe"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed("fx.l") / name))) << name;
  }
  EXPECT_EQ(test_support::capture_log().count("[plugins] Skipping link or special file while copying"), 3u);
}

TEST_F(ImportTest, IgnoreFileRulesApplyToTheCopy) {
  auto dir = paths.import_plugin_dir / "i";
  write_plugin(dir, "fx.i", "effect");
  write_file(dir / ".corignore", "*.md\nbuild/\n!build/keep.txt\n/notes.txt\n");
  write_file(dir / "README.md", "x");
  write_file(dir / "build" / "keep.txt", "x");
  write_file(dir / "notes.txt", "x");
  write_file(dir / "lib" / "notes.txt", "x");
  write_file(dir / ".git" / "HEAD", "x");
  EXPECT_EQ(run(), std::vector<std::string>{"fx.i:ok"});
  EXPECT_FALSE(fs::exists(installed("fx.i") / "README.md"));
  EXPECT_FALSE(fs::exists(installed("fx.i") / "build"));
  EXPECT_FALSE(fs::exists(installed("fx.i") / "notes.txt"));
  EXPECT_FALSE(fs::exists(installed("fx.i") / ".git"));
  EXPECT_TRUE(fs::exists(installed("fx.i") / "lib" / "notes.txt"));
  EXPECT_TRUE(fs::exists(installed("fx.i") / ".corignore"));
}

TEST_F(ImportTest, ManifestDirectlyInTheDropFolderMakesItOnePlugin) {
  write_plugin(paths.import_plugin_dir, "fx.top", "effect");
  write_plugin(paths.import_plugin_dir / "inner", "fx.inner", "effect");
  EXPECT_EQ(run(), std::vector<std::string>{"fx.top:ok"});
  EXPECT_TRUE(fs::exists(installed("fx.top") / "inner" / "manifest.json"));
  EXPECT_FALSE(fs::exists(installed("fx.inner")));
  // What it held went with the plugin; the drop folder itself stays.
  EXPECT_TRUE(fs::is_empty(paths.import_plugin_dir));
  import::ensure_plugin_dirs(paths);
  EXPECT_TRUE(fs::is_directory(paths.import_plugin_dir));
}

TEST_F(ImportTest, RelocationMovesStrayPluginFoldersOnly) {
  write_plugin(paths.plugins_dir / "MyPlugin", "fx.my", "effect");
  write_plugin(paths.plugins_dir / "0123456789abcdef", "fx.hashed", "effect");
  write_plugin(paths.plugins_dir / "0123456789ABCDEF", "fx.upper", "effect");
  write_plugin(paths.plugins_dir / "deep" / "a" / "b" / "c", "fx.deep", "effect");
  fs::create_directories(paths.plugins_dir / "empty" / "x");
  write_file(paths.plugins_dir / "registry.json", "{}");
  write_plugin(paths.plugins_dir / "Taken", "fx.taken", "effect");
  write_plugin(paths.import_plugin_dir / "Taken", "fx.other", "effect");

  import::relocate_unhashed_plugins(paths);
  EXPECT_TRUE(fs::exists(paths.import_plugin_dir / "MyPlugin" / "manifest.json"));
  EXPECT_TRUE(fs::exists(paths.import_plugin_dir / "0123456789ABCDEF"));
  EXPECT_TRUE(fs::exists(paths.import_plugin_dir / "deep"));
  EXPECT_TRUE(fs::exists(paths.plugins_dir / "0123456789abcdef"));
  EXPECT_TRUE(fs::exists(paths.plugins_dir / "empty"));
  EXPECT_TRUE(fs::exists(paths.plugins_dir / "registry.json"));
  EXPECT_TRUE(fs::exists(paths.plugins_dir / "Taken"));
  auto& log = test_support::capture_log();
  EXPECT_EQ(log.count("[plugins] Skipping non-plugin directory in plugins/"), 1u);
  EXPECT_EQ(log.count("[plugins] Cannot relocate: destination already exists in import/plugin/"), 1u);

  // The same run installs what moved; the one three levels down is out of the import's reach.
  auto outcomes = run();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"fx.my:ok", "fx.other:ok", "fx.upper:ok"}));
  EXPECT_TRUE(fs::exists(paths.import_plugin_dir / "deep"));
}

TEST(RemoveDirTreeTest, MissingPathSucceedsAndATreeGoes) {
  test_support::TempDir tmp;
  EXPECT_TRUE(plugin::core::scan::remove_dir_tree(tmp / "missing", "delete plugin directory").ok());
  write_file(tmp / "tree" / "a" / "b.txt", "x");
  EXPECT_TRUE(plugin::core::scan::remove_dir_tree(tmp / "tree", "delete plugin directory").ok());
  EXPECT_FALSE(fs::exists(tmp / "tree"));
}

TEST(IsPathInUseTest, AFileAnotherProcessHoldsIsInUse) {
  test_support::TempDir tmp;
  write_file(tmp / "held.txt", "x");
  write_file(tmp / "free.txt", "x");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open((tmp / "held.txt").c_str(), O_RDONLY);
    char byte = fd >= 0 ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 1);
  EXPECT_TRUE(plugin::core::scan::is_path_in_use(tmp / "held.txt", false));
  EXPECT_FALSE(plugin::core::scan::is_path_in_use(tmp / "free.txt", false));
  EXPECT_FALSE(plugin::core::scan::is_path_in_use(tmp / "missing", false));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
