#include "plugin/core/bootstrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plugin/core/lua/lua_test_util.h"
#include "plugin/core/lua/print.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace plugin::core::bootstrap {
namespace {

namespace fs = std::filesystem;
using test_support::run_lua;
using test_support::TempDir;

PreparedLuaState prepare(const fs::path& dir, const PluginNativeManifest* native = nullptr,
                         std::string_view prefix = "plugins") {
  auto prepared = prepare_lua_state({"test.plugin", dir, prefix, native});
  EXPECT_TRUE(prepared) << prepared.error();
  return std::move(*prepared);
}

TEST(PrepareLuaStateTest, SafeStateLibraries) {
  TempDir dir;
  test_support::write_file(dir / "native.so", "not really a module");
  PreparedLuaState state = prepare(dir.path());
  EXPECT_FALSE(state.native_modules.has_value());
  auto r = run_lua(state.lua.get(), "package.cpath = '" + (dir / "?.so").string() + R"('
    local f = assert(io.open(')" + (dir / "note.txt").string() +
                                        R"(', 'w')) f:write('x') f:close()
    local _, loadlib = pcall(package.loadlib, 'a', 'b')
    local _, c_module = pcall(require, 'native')
    return debug, os.execute, io.popen, os.exit, type(os.time()), io.open(')" +
                                        (dir / "note.txt").string() + R"('):read('a'),
      type(coroutine.create), type(utf8.char), type(string.format), type(math.floor), type(table.concat),
      loadlib, c_module:find("can't load C modules in safe mode", 1, true) ~= nil, #package.searchers)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "nil\tnil\tnil\tnil\tnumber\tx\tfunction\tfunction\tfunction\tfunction\tfunction\t"
            "package.loadlib is disabled in safe mode\ttrue\t4");
}

TEST(PrepareLuaStateTest, NativeStateKeepsEverything) {
  test_support::capture_log();
  TempDir dir;
  PluginNativeManifest manifest;
  PreparedLuaState state = prepare(dir.path(), &manifest, "extensions");
  ASSERT_TRUE(state.native_modules.has_value());
  auto r = run_lua(state.lua.get(),
                   "return type(debug), type(os.execute), type(io.popen), type(os.exit), type(package.loadlib), "
                   "#package.searchers, package.cpath");
  ASSERT_TRUE(r) << r.error();
  std::string prefix = "table\tfunction\tfunction\tfunction\tfunction\t5\t" + (dir / "." / "?.so").string() + ";" +
                       (dir / "lib" / "?.so").string();
  EXPECT_EQ(r->substr(0, prefix.size()), prefix) << *r;
  EXPECT_EQ(
      test_support::capture_log().count("[extensions] [test.plugin] Creating Lua VM with native C module support"), 1u);
}

TEST(PrepareLuaStateTest, NativeModuleDirectories) {
  struct Case {
    std::vector<std::string> module_dirs;
    std::string previous;  // package.cpath before
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {{}, "", {"./?.so", "lib/?.so"}},
      {{"lib", "mods/", " deep\\er "}, "/usr/x/?.so", {"./?.so", "lib/?.so", "mods/?.so", "deep/er/?.so"}},
      {{"LIB"}, "", {"./?.so", "lib/?.so", "LIB/?.so"}},  // names differ by case on this system
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto state = plugin::core::lua::LuaState::create();
    luaL_openlibs(state->get());
    ASSERT_TRUE(run_lua(state->get(), "package.cpath = '" + c.previous + "'"));
    PluginNativeManifest manifest;
    manifest.module_dirs = c.module_dirs;
    ASSERT_TRUE(plugin::core::lua::set_native_cpath(state->get(), dir.path(), manifest));
    std::string expected;
    for (const auto& entry : c.entries) expected += (expected.empty() ? "" : ";") + (dir.path() / entry).string();
    if (!c.previous.empty()) expected += ";" + c.previous;
    auto r = run_lua(state->get(), "return package.cpath");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
  }
}

TEST(PrepareLuaStateTest, NativeManifestErrors) {
  TempDir dir;
  struct Case {
    PluginNativeManifest manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"a;b"}, {}, {}},
       "Failed to encode loader path '" + (dir / "a;b").string() +
           "': the path holds ';' or '?', which a Lua search path cannot carry"},
      {{{"what?"}, {}, {}},
       "Failed to encode loader path '" + (dir / "what?").string() +
           "': the path holds ';' or '?', which a Lua search path cannot carry"},
      {{{".."}, {}, {}}, "Native module path '..' cannot escape the plugin directory"},
      {{{}, {"/opt"}, {}}, "Native DLL path '/opt' must stay relative to the plugin directory"},
      {{{}, {}, {" "}}, "Native preload DLL path cannot be empty"},
      {{{}, {}, {"missing.so"}}, "Declared preload DLL '" + (dir / "missing.so").string() + "' does not exist"},
      {{{}, {}, {"lib"}}, "Declared preload DLL '" + (dir / "lib").string() + "' does not exist"},
  };
  fs::create_directories(dir / "lib");
  for (const auto& c : cases) {
    auto prepared = prepare_lua_state({"test.plugin", dir.path(), "extensions", &c.manifest});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), c.error);
  }
}

TEST(PrepareLuaStateTest, PrintWritesThePrefixedRecord) {
  TempDir dir;
  auto& log = test_support::capture_log();
  PreparedLuaState state = prepare(dir.path(), nullptr, "extensions");
  log.take_entries();
  auto r = run_lua(state.lua.get(), R"(
    print('a', 1, nil, true)
    print()
    print(2.0, '\xff', setmetatable({}, {__tostring = function() error('bad tostring', 0) end}))
    return select('#', print('x')))");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "0");
  auto records = log.take_entries();
  ASSERT_EQ(records.size(), 4u);
  const char* messages[] = {
      "[extensions] [test.plugin] a\t1\tnil\ttrue",
      "[extensions] [test.plugin] ",
      "[extensions] [test.plugin] 2\t<failed to stringify lua value: the string is not valid UTF-8>\t"
      "<failed to stringify lua value: bad tostring>",
      "[extensions] [test.plugin] x",
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].message, messages[i]);
    EXPECT_EQ(records[i].level, logger::Level::Info);
    EXPECT_EQ(records[i].target, kLogTarget);
    EXPECT_TRUE(records[i].fields.empty());
  }
}

TEST(PrepareLuaStateTest, PluginPrintAndHostLogRecords) {
  struct Case {
    const char* code;
    const char* message;  // empty: the call raises
    const char* msg;      // the `msg` field, or a part of the error
  };
  const Case cases[] = {
      {"print()", "[plugins] lua print", ""},
      {"print(1.0, 2.5)", "[plugins] lua print", "1\t2.5"},
      {"print('a', nil, false)", "[plugins] lua print", "a\tnil\tfalse"},
      {"host.log(42)", "[plugins] log", "42"},
      {"host.log('first', 'second')", "[plugins] log", "first"},
      {"host.log('bad \\xff')", "[plugins] log", "bad \xEF\xBF\xBD"},
      {"host.log()", "", "bad argument #1 to 'log' (string expected, got no value)"},
      {"host.log({})", "", "bad argument #1 to 'log' (string expected, got table)"},
  };
  TempDir dir;
  auto& log = test_support::capture_log();
  PreparedLuaState state = prepare(dir.path());
  lua_State* L = state.lua.get();
  lua::push_plugin_print(L, lua::kEffectRuntimeLogTarget, "core.rainbow");
  lua_setglobal(L, "print");
  lua_newtable(L);
  lua::push_host_log(L, lua::kEffectRuntimeLogTarget, "core.rainbow");
  lua_setfield(L, -2, "log");
  lua_setglobal(L, "host");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    log.take_entries();
    auto r = run_lua(L, c.code);
    auto records = log.take_entries();
    if (*c.message == '\0') {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.msg), std::string::npos) << r.error();
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].level, logger::Level::Info);
    EXPECT_EQ(records[0].target, lua::kEffectRuntimeLogTarget);
    EXPECT_EQ(records[0].fields, (std::map<std::string, std::string>{{"msg", c.msg}, {"plugin", "core.rainbow"}}));
  }
}

TEST(LoadChunkTest, EntryScripts) {
  struct Case {
    const char* source;
    const char* result;  // the table's `v`, or the start of the error text
    bool ok = true;
  };
  const Case cases[] = {
      {"{ v = 'expression' }", "expression"},
      {"local t = { v = 'block' }\nreturn t", "block"},
      {"v = 'global'\nreturn { v = v }", "global"},
      {"return { v = 'first' }, 2", "first"},
      {"return 5", "error converting Lua number to table", false},
      {"local x = 1", "error converting Lua nil to table", false},
      {"return 'text'", "error converting Lua string to table", false},
      {"\n\nreturn {", "syntax error: @:3:", false},
      // The block's own error, not that of the expression attempt ("unexpected symbol near 'local'").
      {"local = 5", "syntax error: @:1: <name> expected near '='", false},
      {"\nerror('boom')", "runtime error: @:2: boom", false},
      {"error({})", "runtime error: (error object is a table value)", false},
  };
  TempDir dir;
  PreparedLuaState state = prepare(dir.path());
  lua_State* L = state.lua.get();
  const fs::path path = dir / "init.lua";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    test_support::write_file(path, c.source);
    lua_pushinteger(L, 99);  // something below, left untouched
    auto loaded = load_chunk(L, path);
    if (c.ok) {
      ASSERT_TRUE(loaded) << loaded.error();
      ASSERT_EQ(lua_gettop(L), 2);
      lua_getfield(L, -1, "v");
      EXPECT_STREQ(lua_tostring(L, -1), c.result);
    } else {
      ASSERT_FALSE(loaded);
      std::string expected = c.result;
      if (auto at = expected.find("@"); at != std::string::npos) expected.replace(at, 1, path.string());
      EXPECT_EQ(loaded.error().substr(0, expected.size()), expected) << loaded.error();
      EXPECT_EQ(lua_gettop(L), 1);
    }
    lua_settop(L, 0);
  }
}

// Forged bytecode reads and writes memory past the interpreter's checks, so the safe state loads
// source text only, through every loader a plugin can reach; the native state keeps binary chunks.
TEST(PrepareLuaStateTest, SafeStateLoadsNoBinaryChunk) {
  TempDir dir;
  PluginNativeManifest manifest;
  PreparedLuaState safe = prepare(dir.path());
  PreparedLuaState native = prepare(dir.path(), &manifest, "extensions");
  const std::string binary = (dir / "mod.luac").string();
  const std::string write_binary =
      "local f = assert(io.open([[" + binary + "]], 'wb')) f:write(string.dump(load('return 7'))) f:close() ";
  ASSERT_TRUE(run_lua(safe.lua.get(), write_binary)) << "writing the compiled module";
  test_support::write_file(dir / "bin.lua", "");
  fs::copy_file(binary, dir / "bin.lua", fs::copy_options::overwrite_existing);

  struct Case {
    const char* code;  // each ends in the chunk's result or the loader's error text
    const char* safe;
    const char* native;
  };
  const std::string at = "[[" + binary + "]]";
  const std::string path = "package.path = [[" + (dir / "?.luac").string() + "]] ";
  const std::vector<Case> cases = {
      {"local f, e = load(string.dump(load('return 7'))) return f and f() or e",
       "attempt to load a binary chunk (mode is 't')", "7"},
      {"local f, e = load(string.dump(load('return 7')), 'x', 'b') return f and f() or e",
       "attempt to load a binary chunk (mode is 't')", "7"},
      {"local f, e = loadfile(FILE, 'bt') return f and f() or e", "attempt to load a binary chunk (mode is 't')", "7"},
      {"local ok, e = pcall(dofile, FILE) return e", "attempt to load a binary chunk (mode is 't')", "7"},
      {"local ok, e = pcall(require, 'bin') return e", "attempt to load a binary chunk (mode is 't')", "7"},
      {"PATH local ok, e = pcall(require, 'mod') return e", "attempt to load a binary chunk (mode is 't')", "7"},
      // Text keeps working, and an environment given to load still counts.
      {"return load('return x', 'n', 'bt', {x = 5})()", "5", "5"},
      {"return load('return 6')()", "6", "6"},
  };
  for (const auto& c : cases) {
    std::string code = c.code;
    if (auto pos = code.find("FILE"); pos != std::string::npos) code.replace(pos, 4, at);
    if (code.starts_with("PATH")) code.replace(0, 4, path);
    SCOPED_TRACE(code);
    for (auto* state : {&safe, &native}) {
      auto r = run_lua(state->lua.get(), code);
      ASSERT_TRUE(r) << r.error();
      const std::string expected = state == &safe ? c.safe : c.native;
      EXPECT_NE(r->find(expected), std::string::npos) << (state == &safe ? "safe: " : "native: ") << *r;
    }
  }
}

// A finalizer runs with the object it was set for, when it is collected and when the state
// closes; an error in it does not fail the call that collected it.
TEST(PrepareLuaStateTest, FinalizersRunWithTheirObject) {
  TempDir dir;
  const fs::path closed = dir / "closed.txt";
  {
    PreparedLuaState state = prepare(dir.path());
    auto r = run_lua(state.lua.get(), R"(
local seen = {}
local mt = { __gc = function(o) seen[#seen + 1] = o.name end }
setmetatable({ name = "a" }, mt)
setmetatable({ name = "b" }, { __gc = function() error("finalizer failed") end })
collectgarbage() collectgarbage()
keep = setmetatable({ name = "kept" }, { __gc = function(o)
  local f = io.open(')" + closed.string() +
                                          R"(', 'w') f:write(o.name) f:close()
end })
return table.concat(seen, ","), getmetatable(keep).__gc ~= nil)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "a\ttrue");
  }
  EXPECT_EQ(test_support::read_file(closed), "kept");
}

// A finalizer that never returns, whichever way it came into the object's metatable, is ended by
// the time limit of the call that collected it, and by the one of the state's close.
TEST(PrepareLuaStateTest, FinalizersThatNeverReturnEndAtTheTimeLimit) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"finalizer", "setmetatable({}, { __gc = function() while true do end end })"},
      {"finalizer catching errors", "setmetatable({}, { __gc = function() while true do pcall(error) end end })"},
      {"finalizer set after the metatable",
       "local mt = { __gc = true } setmetatable({}, mt) mt.__gc = function() while true do end end"},
      {"finalizer of a file",
       "pcall(function() getmetatable(io.stdout).__gc = function() while true do end end end) "
       "io.open('/dev/null')"},
  };
  for (const bool collected : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (collected ? ", collected in a call" : ", at the close"));
      TempDir dir;
      auto state = std::make_shared<std::optional<PreparedLuaState>>(prepare(dir.path()));
      const std::string code = std::string(c.code) + (collected ? " collectgarbage() collectgarbage()" : "");
      const bool ended = test_support::ends_within_hang_guard([state, code] {
        {
          lua::DeadlineGuard deadline((*state)->lua, std::chrono::milliseconds(50));
          (void)run_lua((*state)->lua.get(), code);
        }
        state->reset();
      });
      EXPECT_TRUE(ended) << "the finalizer was not ended";
    }
  }
}

TEST(LoadChunkTest, PrecompiledEntryRunsInTheNativeStateOnlyAndMissingFiles) {
  TempDir dir;
  PluginNativeManifest manifest;
  PreparedLuaState state = prepare(dir.path(), &manifest, "extensions");
  lua_State* L = state.lua.get();
  const fs::path compiled = dir / "compiled.luac";
  auto dumped = run_lua(L, "local f = assert(io.open('" + compiled.string() +
                               "', 'wb')) f:write(string.dump(load('return { v = 7 }'))) f:close()");
  ASSERT_TRUE(dumped) << dumped.error();
  auto loaded = load_chunk(L, compiled);
  ASSERT_TRUE(loaded) << loaded.error();
  lua_getfield(L, -1, "v");
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  lua_settop(L, 0);

  PreparedLuaState safe = prepare(dir.path());
  auto refused = load_chunk(safe.lua.get(), compiled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "syntax error: attempt to load a binary chunk (mode is 't')");
  EXPECT_EQ(lua_gettop(safe.lua.get()), 0);

  auto missing = load_chunk(L, dir / "missing.lua");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "runtime error: cannot open " + (dir / "missing.lua").string() +
                                 ": No such file or directory (os error 2)");
  EXPECT_EQ(lua_gettop(L), 0);
}

// A plugin holds at most 256 files at once, in safe and native states alike: past the
// bound io.open answers nil, an error and EMFILE, as when the system runs out, while Core keeps its
// own descriptors. Every way a file ends gives its place back; the standard streams take none.
TEST(PrepareLuaStateTest, OpenFilesHaveABoundOfTheirOwn) {
  TempDir dir;
  PluginNativeManifest manifest;
  const std::string bound = "256";
  const std::string out = (dir / "out.txt").string();
  for (const PluginNativeManifest* native : std::vector<const PluginNativeManifest*>{nullptr, &manifest}) {
    PreparedLuaState state = prepare(dir.path(), native);
    lua_State* L = state.lua.get();
    auto r = run_lua(L, R"(io.write('') io.stderr:write('')
      held = {}
      for i = 1, )" + bound +
                            R"( + 50 do
        local f, err, code = io.open('/dev/null')
        if not f then return #held, err, code end
        held[#held + 1] = f
      end
      return #held, 'never refused')");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, bound + "\t/dev/null: Too many open files (a plugin holds at most " + bound + " at once)\t24");
    for (const char* opens : {"io.lines('/dev/null')", "io.input('/dev/null')"}) {
      auto refused = run_lua(L, opens);
      EXPECT_TRUE(!refused && refused.error().find("Too many open files") != std::string::npos) << opens;
    }

    // Each way of letting a file go makes room for exactly one more.
    for (const std::string& release : std::vector<std::string>{
             "table.remove(held):close()", "io.close(table.remove(held))", "table.remove(held) collectgarbage()",
             "do local f <close> = table.remove(held) end",
             "table.remove(held):close() for _ in io.lines('/dev/null') do end",
             "table.remove(held):close() io.output('" + out + "') io.output(io.stdout) collectgarbage()",
             "table.remove(held):close() assert(io.tmpfile()) collectgarbage()"}) {
      auto again = run_lua(L, release + R"(
        held[#held + 1] = assert(io.open('/dev/null'))
        local f, err = io.open('/dev/null')
        return f == nil, #held)");
      ASSERT_TRUE(again) << release << ": " << again.error();
      EXPECT_EQ(*again, "true\t" + bound) << release;
    }
    auto freed = run_lua(L, R"(for _, f in ipairs(held) do f:close() end held = nil
      local all = {}
      for i = 1, )" + bound + R"( do all[i] = assert(io.open('/dev/null')) end
      return #all)");
    ASSERT_TRUE(freed) << freed.error();
    EXPECT_EQ(*freed, bound);
  }
}

}  // namespace
}  // namespace plugin::core::bootstrap
