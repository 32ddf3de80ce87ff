#include "plugin/core/lua/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "plugin/core/lua/lua_test_util.h"

namespace plugin::core::lua {
namespace {

using test_support::run_lua;
using namespace std::chrono_literals;

struct SetOnDestroy {
  bool* flag;
  ~SetOnDestroy() { *flag = true; }
};

TEST(LuaStateTest, LuaErrorsAndExceptionsInHostFunctionsUnwindCxxFrames) {
  LuaState state = test_support::full_state();
  lua_State* L = state.get();
  bool raised_destroyed = false;
  bool thrown_destroyed = false;
  bool nested_destroyed = false;
  push_host_function(L, [&](lua_State* L) {
    SetOnDestroy guard{&raised_destroyed};
    return luaL_error(L, "raised %d", 1);
  });
  lua_setglobal(L, "raises");
  push_host_function(L, [&](lua_State*) -> int {
    SetOnDestroy guard{&thrown_destroyed};
    throw std::runtime_error("thrown");
  });
  lua_setglobal(L, "throws");
  // A host function that calls back into Lua code which errors: the error passes through it.
  push_host_function(L, [&](lua_State* L) {
    SetOnDestroy guard{&nested_destroyed};
    lua_getglobal(L, "error");
    lua_pushliteral(L, "from lua");
    lua_call(L, 1, 0);
    return 0;
  });
  lua_setglobal(L, "calls_back");

  auto r = run_lua(L, R"(
    local a, ea = pcall(raises)
    local b, eb = pcall(throws)
    local c, ec = pcall(calls_back)
    return a, ea, b, eb, c, ec)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "false\traised 1\tfalse\tthrown\tfalse\tfrom lua");
  EXPECT_TRUE(raised_destroyed);
  EXPECT_TRUE(thrown_destroyed);
  EXPECT_TRUE(nested_destroyed);
}

TEST(LuaStateTest, HostFunctionCallableIsDestroyedWithTheState) {
  auto held = std::make_shared<int>(7);
  {
    LuaState state = test_support::full_state();
    push_host_function(state.get(), [held](lua_State* L) {
      lua_pushinteger(L, *held);
      return 1;
    });
    lua_setglobal(state.get(), "seven");
    EXPECT_EQ(held.use_count(), 2);
    auto r = run_lua(state.get(), "return seven()");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "7");
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(LuaStateTest, ProtectedCallTurnsErrorsIntoTextAndKeepsTheStack) {
  LuaState state = test_support::full_state();
  lua_State* L = state.get();
  lua_pushinteger(L, 1);
  auto failed = protected_call(L, 0, [](lua_State* L) -> int {
    lua_newtable(L);
    return luaL_error(L, "no luck");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "runtime error: no luck");
  auto thrown = protected_call(L, 0, [](lua_State*) -> int { throw std::runtime_error("bad"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "runtime error: bad");
  EXPECT_EQ(lua_gettop(L), 1);
  ASSERT_TRUE(protected_call(L, 1, [](lua_State* L) {
    lua_pushinteger(L, 5);
    return 1;
  }));
  EXPECT_EQ(lua_tointeger(L, -1), 5);
  EXPECT_EQ(lua_gettop(L), 2);
}

// Runs `code` once a host function `started()` has signalled; the other thread stops the state.
TEST(LuaStateTest, StopRequestFromAnotherThreadEndsEndlessLoops) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"plain loop", "started() while true do end"},
      {"loop catching errors", "started() while true do pcall(function() while true do end end) end"},
      {"loop in a coroutine", "started() coroutine.wrap(function() while true do end end)()"},
      {"loop in a message handler", "started() xpcall(function() error('x') end, function() while true do end end)"},
      // The stop error itself must not run a message handler that never returns.
      {"loop in body and handler",
       "started() xpcall(function() while true do end end, function() while true do end end)"},
      {"handler catching errors",
       "started() while true do xpcall(function() while true do end end, function() while true do pcall(error) end "
       "end) end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LuaState state = test_support::full_state();
    std::promise<void> started;
    push_host_function(state.get(), [&](lua_State*) {
      started.set_value();
      return 0;
    });
    lua_setglobal(state.get(), "started");
    std::thread stopper([&, future = started.get_future()]() mutable {
      future.wait();
      state.request_stop();
    });
    auto r = run_lua(state.get(), c.code);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(kStopRequestedText), std::string::npos) << r.error();
    // Every later call fails as well until the stop is cleared.
    EXPECT_FALSE(run_lua(state.get(), "for i = 1, 100000 do end"));
    state.clear_stop();
    auto after = run_lua(state.get(), "local n = 0 for i = 1, 100000 do n = n + 1 end return n");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, "100000");
  }
}

TEST(LuaStateTest, DeadlineEndsAnEndlessLoopAndIsRestoredAfterwards) {
  LuaState state = test_support::full_state();
  {
    DeadlineGuard guard(state, 20ms);
    auto r = run_lua(state.get(), "while true do end");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(kDeadlineText), std::string::npos) << r.error();
    EXPECT_TRUE(guard.expired());
  }
  EXPECT_FALSE(state.deadline().has_value());
  auto after = run_lua(state.get(), "local n = 0 for i = 1, 100000 do n = n + 1 end return n");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "100000");
}

TEST(LuaStateTest, InterruptPredicateEndsTheCall) {
  LuaState state = test_support::full_state();
  int checks = 0;
  state.set_interrupt([&] { return ++checks >= 3; });
  auto r = run_lua(state.get(), "while true do end");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(kStopRequestedText), std::string::npos) << r.error();
  EXPECT_GE(checks, 3);
  state.set_interrupt(nullptr);
  EXPECT_TRUE(run_lua(state.get(), "for i = 1, 10000 do end"));
}

// A stop or deadline reached 120,000 calls deep ends the call as in a flat loop: what the hook
// does at each instruction does not grow with the depth. Also when each of a chain of pcalls at
// that depth catches the error and loops on, and in a coroutine.
TEST(LuaStateTest, StopAndDeadlineEndLoopingPcallsDeepInARecursion) {
  const std::string deep = R"(
local function chain(k)
  if k == 0 then
    reached()
    while true do end
  end
  while true do pcall(chain, k - 1) end
end
local function deep(n, k)
  if n == 0 then return chain(k) end
  return 1 + deep(n - 1, k)
end
)";
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"loop", "deep(120000, 0)"},
      {"looping pcalls", "deep(120000, 180)"},
      {"looping pcalls in a coroutine", "coroutine.wrap(deep)(120000, 180)"},
  };
  for (const bool by_deadline : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_deadline ? ", deadline" : ", stop"));
      auto state = std::make_shared<LuaState>(test_support::full_state());
      push_host_function(state->get(), [state = state.get(), by_deadline](lua_State*) {
        // The other thread stops the state only once the recursion is as deep as it gets.
        if (!by_deadline) std::thread([state] { state->request_stop(); }).detach();
        return 0;
      });
      lua_setglobal(state->get(), "reached");
      auto result = std::make_shared<std::string>();
      const bool ended = test_support::ends_within_hang_guard([state, result, by_deadline, code = deep + c.code] {
        std::optional<DeadlineGuard> guard;
        if (by_deadline) guard.emplace(*state, 50ms);
        auto r = run_lua(state->get(), code);
        *result = r ? "ended without an error: " + *r : r.error();
      });
      ASSERT_TRUE(ended) << "the call was not ended";
      EXPECT_NE(result->find(by_deadline ? kDeadlineText : kStopRequestedText), std::string::npos) << *result;
    }
  }
}

// xpcall of a guarded state behaves as Lua's own for the script's errors: the handler sees them
// where they were raised, results and yields pass through.
TEST(LuaStateTest, GuardedXpcallKeepsItsBehaviour) {
  struct Case {
    const char* code;
    const char* result;
  };
  const Case cases[] = {
      {"return xpcall(function(a) error('boom ' .. a) end, function(m) return 'handled ' .. m end, 'x')",
       "false\thandled test:1: boom x"},
      {"return xpcall(function(a, b) return a + b, 'ok' end, print, 1, 2)", "true\t3\tok"},
      {"return xpcall(function() error({}) end, function(e) return type(e) end)", "false\ttable"},
      {"local co = coroutine.wrap(function() return xpcall(function() return coroutine.yield(1) + 1 end, print) end) "
       "return co(), co(41)",
       "1\ttrue\t42"},
      {"return pcall(xpcall, print)", "false\tbad argument #2 to 'xpcall' (function expected, got no value)"},
  };
  LuaState state = test_support::full_state();
  for (const auto& c : cases) {
    auto r = run_lua(state.get(), c.code);
    ASSERT_TRUE(r) << c.code << ": " << r.error();
    EXPECT_EQ(*r, c.result) << c.code;
  }
}

TEST(LuaStateTest, AllocationsPastTheBoundAreLuaMemoryErrorsAndTheStateLivesOn) {
  struct Case {
    const char* name;
    size_t limit;
    const char* code;
  };
  const Case cases[] = {
      // One request past the default bound fails at once, before anything is allocated.
      {"one big string", kMemoryLimit, "local ok, err = pcall(string.rep, 'x', 300 * 1024 * 1024) return ok, err"},
      // Many small ones fail once they add up; the script can catch it and let go.
      {"growing table", size_t{8} << 20,
       "local t = {} local ok, err = pcall(function() for i = 1, 64 do t[i] = string.rep('x', 1 << 20) .. i end end) "
       "t = nil collectgarbage() return ok, err"},
  };
  for (const auto& c : cases) {
    auto created = LuaState::create(c.limit);
    ASSERT_TRUE(created);
    LuaState state = std::move(*created);
    luaL_openlibs(state.get());
    auto r = run_lua(state.get(), c.code);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, "false\tnot enough memory") << c.name;
    EXPECT_LE(state.memory_used(), c.limit) << c.name;
    EXPECT_LT(state.memory_used(), size_t{1} << 20) << c.name << ": what was let go is returned";
    auto after = run_lua(state.get(), "return #string.rep('y', 1000)");
    ASSERT_TRUE(after) << c.name << ": " << after.error();
    EXPECT_EQ(*after, "1000") << c.name;
  }
}

}  // namespace
}  // namespace plugin::core::lua
