#pragma once
// A thin RAII layer over the Lua C API.
//
// Lua is linked in its C++ build: `lua_error` throws (a pointer to Lua's own internal type), so a
// Lua error unwinds the C++ frames between the raise and the protected call that catches it, and
// their destructors run. Two rules follow for code that calls Lua:
//  - Host functions (lua_CFunction) must not let a C++ exception leave them, since Lua's protected
//    call would swallow it without an error object; they must also never catch Lua's own throw.
//    `push_host_function` wraps a callable so that a std::exception becomes a Lua error and
//    everything else passes through untouched.
//  - Calls that may raise (anything that allocates, converts or calls Lua code) run inside a
//    protected call: `protected_call` here, or a host function that Lua itself called.
//
// A state is entered by one thread at a time; nothing here locks. The stop facility is the one
// exception: `request_stop` may be called from any thread.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <lua.hpp>

#include "common/result.h"

namespace plugin::core::lua {

// The error texts of an interrupted call (raised inside the running Lua code, so Lua adds the
// script position in front).
inline constexpr std::string_view kStopRequestedText = "Lua call interrupted: the plugin is stopping";
inline constexpr std::string_view kDeadlineText = "Lua call interrupted: time limit exceeded";

// How long one call into a plugin's hook may run before it is interrupted.
inline constexpr std::chrono::milliseconds kHookTimeLimit{1000};

// How many virtual-machine instructions run between two checks of the stop conditions. A longer
// interval buys no speed: while any count hook is set, Lua counts down at every instruction, and
// that, not the check every thousand, is what the hook costs.
inline constexpr int kInterruptCheckInterval = 1000;

// What one state may hold, so that a runaway plugin meets "not enough memory" as a Lua error
// instead of exhausting the machine. States with native modules get more room.
inline constexpr size_t kMemoryLimit = size_t{256} << 20;
inline constexpr size_t kNativeMemoryLimit = size_t{1} << 30;

// Owns one lua_State (closed on destruction) and its stop conditions. The libraries are opened by
// the caller (see plugin::core::bootstrap).
class LuaState {
 public:
  using Clock = std::chrono::steady_clock;

  // A new state without libraries, with the interrupt hook installed; coroutines created later
  // inherit the hook. Its allocations together stay within `memory_limit` bytes: one that would
  // pass it fails, which Lua raises as a memory error. Fails only when memory runs out.
  static common::Result<LuaState> create(size_t memory_limit = kMemoryLimit);

  LuaState(LuaState&& other) noexcept;
  LuaState& operator=(LuaState&& other) noexcept;
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  ~LuaState();

  lua_State* get() const noexcept { return state_; }

  // Stop conditions. While one holds, every call into the state ends with a Lua error within a
  // few thousand instructions, also inside pcall (once a condition holds the hook raises on every
  // instruction, so the error leaves any pcall loop at its next step), however deep the call:
  // the hook's cost per instruction does not grow with the stack. The script's code that Lua
  // runs with hooks off (message handlers, finalizers) is kept within reach by the guards of
  // guards.h, which every plugin state has. Closing the state is bound like a call, with a time
  // limit of kHookTimeLimit unless an earlier deadline is set. The hook costs about half again
  // the time of tight arithmetic loops.
  // Any thread: asks the running (and every later) call to end, until clear_stop.
  void request_stop() noexcept;
  void clear_stop() noexcept;
  bool stop_requested() const noexcept;
  // The owner's thread, between calls: a predicate checked with the others; empty clears it.
  // `text` (a literal that outlives the state) replaces the stop text for the predicate's stops.
  void set_interrupt(std::function<bool()> should_stop, const char* text = nullptr);
  // The owner's thread, between calls: calls end once the time point has passed; nullopt clears.
  void set_deadline(std::optional<Clock::time_point> deadline) noexcept;
  std::optional<Clock::time_point> deadline() const noexcept;

  // The bytes the state holds now.
  size_t memory_used() const noexcept;

  struct Control;

 private:
  LuaState(lua_State* state, std::unique_ptr<Control> control) noexcept;
  void close() noexcept;

  lua_State* state_ = nullptr;
  std::unique_ptr<Control> control_;
};

// Sets a deadline `limit` from now for the calls made while it lives; restores the previous one.
class DeadlineGuard {
 public:
  DeadlineGuard(LuaState& state, LuaState::Clock::duration limit);
  ~DeadlineGuard();
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

  // Whether the deadline has passed (the call was, or would have been, interrupted).
  bool expired() const;

 private:
  LuaState& state_;
  std::optional<LuaState::Clock::time_point> previous_;
  LuaState::Clock::time_point deadline_;
};

// Restores the stack top on destruction.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackGuard() { lua_settop(L_, top_); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  int top() const { return top_; }

 private:
  lua_State* L_;
  int top_;
};

// A reference to a Lua value in the registry, released on destruction. Must not outlive its state.
class LuaRef {
 public:
  LuaRef() = default;
  // Pops the value on top of the stack into the registry.
  static LuaRef pop(lua_State* L);
  LuaRef(LuaRef&& other) noexcept;
  LuaRef& operator=(LuaRef&& other) noexcept;
  LuaRef(const LuaRef&) = delete;
  LuaRef& operator=(const LuaRef&) = delete;
  ~LuaRef();

  bool valid() const { return L_ != nullptr && ref_ != LUA_NOREF && ref_ != LUA_REFNIL; }
  // Pushes the value (nil for an empty reference).
  void push(lua_State* L) const;

 private:
  void reset() noexcept;
  lua_State* L_ = nullptr;
  int ref_ = LUA_NOREF;
};

// Whether the error being raised was raised by the interrupt hook, whose thread runs with hooks
// off until the error has left it. For a message handler, which must then run none of the
// script's code.
bool raising_from_hook(lua_State* L) noexcept;

// The text of the error object on top of the stack, popped: strings and numbers as they are,
// other values "(error object is a <type> value)".
std::string pop_error_message(lua_State* L);

// The interpreter error of `status` (from lua_pcall, lua_load ...) rendered as text, its kind
// first: "syntax error: ", "runtime error: ", "memory error: ", "error in error handling: ";
// an interrupted call gives "runtime error: " and the interrupt text. Pops the error object.
// Only for states made by LuaState::create.
std::string pop_error_text(lua_State* L, int status);

namespace detail {

// The one place where C++ exceptions meet Lua: a std::exception becomes a Lua error raised after
// the handler has finished (so the exception object is gone before Lua's throw starts); Lua's own
// throw is not caught here and passes on to its protected call.
template <class F>
int call_guarded(F& f, lua_State* L) {
  std::string message;
  try {
    return f(L);
  } catch (const std::exception& e) {
    message = e.what();
  }
  return luaL_error(L, "%s", message.c_str());
}

template <class F>
int invoke_upvalue(lua_State* L) {
  auto* f = static_cast<F*>(lua_touserdata(L, lua_upvalueindex(1)));
  return call_guarded(*f, L);
}

template <class F>
int destroy_userdata(lua_State* L) {
  auto* f = static_cast<F*>(lua_touserdata(L, 1));
  f->~F();
  return 0;
}

template <class F>
inline const char metatable_key = 0;

template <class F>
int invoke_pointer(lua_State* L) {
  auto* f = static_cast<F*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  return call_guarded(*f, L);
}

}  // namespace detail

// Pushes a Lua function that calls `f(L)` (returning the number of results, as a lua_CFunction
// does). The callable lives in a full userdata held as the closure's first upvalue and is
// destroyed by its __gc. May raise a memory error: call it in protected mode.
template <class F>
void push_host_function(lua_State* L, F f) {
  using Fn = std::decay_t<F>;
  static_assert(std::is_invocable_r_v<int, Fn&, lua_State*>);
  static_assert(alignof(Fn) <= alignof(void*), "Lua userdata is only pointer-aligned");
  luaL_checkstack(L, 3, "push_host_function");
  void* storage = lua_newuserdatauv(L, sizeof(Fn), 0);
  new (storage) Fn(std::move(f));
  if constexpr (!std::is_trivially_destructible_v<Fn>) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &detail::metatable_key<Fn>) != LUA_TTABLE) {
      lua_pop(L, 1);
      lua_createtable(L, 0, 1);
      lua_pushcfunction(L, &detail::destroy_userdata<Fn>);
      lua_setfield(L, -2, "__gc");
      lua_pushvalue(L, -1);
      lua_rawsetp(L, LUA_REGISTRYINDEX, &detail::metatable_key<Fn>);
    }
    lua_setmetatable(L, -2);
  }
  lua_pushcclosure(L, &detail::invoke_upvalue<Fn>, 1);
}

// Runs `body(L)` in protected mode. `body` returns how many values it leaves on the stack; the
// first `nresults` of them stay (LUA_MULTRET: all). A Lua error or a std::exception in `body`
// gives the rendered error text (see pop_error_text) and leaves the stack as it was.
template <class F>
common::Status protected_call(lua_State* L, int nresults, F&& body) {
  using Fn = std::remove_reference_t<F>;
  if (!lua_checkstack(L, 2)) return common::fail("memory error: stack overflow");
  lua_pushcfunction(L, &detail::invoke_pointer<Fn>);
  lua_pushlightuserdata(L, const_cast<void*>(static_cast<const void*>(std::addressof(body))));
  int status = lua_pcall(L, 1, nresults, 0);
  if (status != LUA_OK) return common::fail(pop_error_text(L, status));
  return {};
}

}  // namespace plugin::core::lua
