#include "plugin/core/lua/state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace plugin::core::lua {

struct LuaState::Control {
  std::atomic<bool> stop{false};
  std::function<bool()> interrupt;
  const char* interrupt_text = nullptr;
  std::optional<Clock::time_point> deadline;
  // How many runs of the hook are raising their error now (a collection on the way may run a
  // finalizer's coroutine, whose hook raises too): message handlers called meanwhile handle it.
  int hook_raising = 0;
  // Bytes allocated by the state, and its bound (only the state's own thread allocates).
  size_t allocated = 0;
  size_t memory_limit = kMemoryLimit;
};

namespace {

static_assert(LUA_EXTRASPACE >= sizeof(void*), "the interrupt hook keeps its control block in the extra space");

LuaState::Control* control_of(lua_State* L) {
  LuaState::Control* control = nullptr;
  std::memcpy(&control, lua_getextraspace(L), sizeof(control));
  return control;
}

void* allocate(void* ud, void* ptr, size_t old_size, size_t new_size) {
  auto* control = static_cast<LuaState::Control*>(ud);
  // For a new block Lua passes the kind of object in `old_size`, not a size.
  if (ptr == nullptr) old_size = 0;
  if (new_size == 0) {
    std::free(ptr);
    control->allocated -= old_size;
    return nullptr;
  }
  // Lua counts on shrinking never failing.
  const bool grows = new_size > old_size;
  if (grows && new_size - old_size > control->memory_limit - control->allocated) return nullptr;
  void* block = std::realloc(ptr, new_size);
  if (block != nullptr) control->allocated = control->allocated - old_size + new_size;
  return block;
}

int panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  std::fprintf(stderr, "unprotected error in call to Lua API (%s)\n", message ? message : "?");
  std::fflush(stderr);
  return 0;  // Lua aborts
}

// The reason to end the running call, or nullptr to let it go on.
const char* interrupt_reason(LuaState::Control& control) {
  if (control.stop.load(std::memory_order_relaxed)) return kStopRequestedText.data();
  if (control.deadline && LuaState::Clock::now() >= *control.deadline) return kDeadlineText.data();
  if (control.interrupt) {
    bool stop = true;
    try {
      stop = control.interrupt();
    } catch (const std::exception&) {
      // A failing predicate cannot say "go on": ending the call is the safe answer.
    }
    if (stop) return control.interrupt_text != nullptr ? control.interrupt_text : kStopRequestedText.data();
  }
  return nullptr;
}

// Marks the hook's raise: the message handler runs inside luaL_error, before Lua's throw unwinds
// the hook's frame and this guard with it.
struct Raising {
  explicit Raising(LuaState::Control& c) : control(c) { ++control.hook_raising; }
  ~Raising() { --control.hook_raising; }
  Raising(const Raising&) = delete;
  Raising& operator=(const Raising&) = delete;
  LuaState::Control& control;
};

void interrupt_hook(lua_State* L, lua_Debug*) {
  LuaState::Control* control = control_of(L);
  if (control == nullptr) return;
  const char* reason = interrupt_reason(*control);
  if (reason == nullptr) {
    // Back to the normal rate once the condition that raised it has been cleared.
    if (lua_gethookcount(L) != kInterruptCheckInterval) {
      lua_sethook(L, &interrupt_hook, LUA_MASKCOUNT, kInterruptCheckInterval);
    }
    return;
  }
  // From now on this thread raises on every instruction, so a script cannot catch the error in
  // a pcall and carry on looping: the next instruction after the pcall raises again. Nothing
  // here looks at the stack: a hook that costs more the deeper the call would let a deep
  // recursion outrun its stop.
  if (lua_gethookcount(L) != 1) lua_sethook(L, &interrupt_hook, LUA_MASKCOUNT, 1);
  // The thread runs with hooks off until the error has left the hook, message handler included:
  // the guarded xpcall does not run a script's handler for this error (see guards.h).
  Raising raising(*control);
  luaL_error(L, "%s", reason);
}

}  // namespace

common::Result<LuaState> LuaState::create(size_t memory_limit) {
  auto control = std::make_unique<Control>();
  control->memory_limit = memory_limit;
  Control* raw = control.get();
  lua_State* L = lua_newstate(&allocate, raw);
  if (L == nullptr) return common::fail("memory error: cannot create a Lua state");
  lua_atpanic(L, &panic);
  std::memcpy(lua_getextraspace(L), &raw, sizeof(raw));
  lua_sethook(L, &interrupt_hook, LUA_MASKCOUNT, kInterruptCheckInterval);
  return LuaState(L, std::move(control));
}

LuaState::LuaState(lua_State* state, std::unique_ptr<Control> control) noexcept
    : state_(state), control_(std::move(control)) {}

LuaState::LuaState(LuaState&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), control_(std::move(other.control_)) {}

LuaState& LuaState::operator=(LuaState&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::exchange(other.state_, nullptr);
    control_ = std::move(other.control_);
  }
  return *this;
}

LuaState::~LuaState() { close(); }

void LuaState::close() noexcept {
  if (state_ != nullptr) {
    // What runs as the state closes (finalizers, under the guarded setmetatable) is bound like a
    // call: by the stop, the interrupt, and a time limit of its own unless an earlier one holds.
    const auto limit = Clock::now() + kHookTimeLimit;
    if (!control_->deadline || *control_->deadline > limit) control_->deadline = limit;
    lua_close(state_);
  }
  state_ = nullptr;
  control_.reset();
}

void LuaState::request_stop() noexcept {
  if (control_) control_->stop.store(true, std::memory_order_relaxed);
}

void LuaState::clear_stop() noexcept {
  if (control_) control_->stop.store(false, std::memory_order_relaxed);
}

bool LuaState::stop_requested() const noexcept { return control_ && control_->stop.load(std::memory_order_relaxed); }

void LuaState::set_interrupt(std::function<bool()> should_stop, const char* text) {
  if (!control_) return;
  control_->interrupt = std::move(should_stop);
  control_->interrupt_text = text;
}

void LuaState::set_deadline(std::optional<Clock::time_point> deadline) noexcept {
  if (control_) control_->deadline = deadline;
}

std::optional<LuaState::Clock::time_point> LuaState::deadline() const noexcept {
  return control_ ? control_->deadline : std::nullopt;
}

size_t LuaState::memory_used() const noexcept { return control_ ? control_->allocated : 0; }

DeadlineGuard::DeadlineGuard(LuaState& state, LuaState::Clock::duration limit)
    : state_(state), previous_(state.deadline()), deadline_(LuaState::Clock::now() + limit) {
  // A nested guard never extends an outer, earlier deadline.
  if (previous_ && *previous_ < deadline_) deadline_ = *previous_;
  state_.set_deadline(deadline_);
}

DeadlineGuard::~DeadlineGuard() { state_.set_deadline(previous_); }

bool DeadlineGuard::expired() const { return LuaState::Clock::now() >= deadline_; }

LuaRef LuaRef::pop(lua_State* L) {
  LuaRef out;
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  // The main thread outlives every coroutine, so the reference is released through it.
  out.L_ = lua_tothread(L, -1);
  lua_pop(L, 1);
  out.ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
  return out;
}

LuaRef::LuaRef(LuaRef&& other) noexcept
    : L_(std::exchange(other.L_, nullptr)), ref_(std::exchange(other.ref_, LUA_NOREF)) {}

LuaRef& LuaRef::operator=(LuaRef&& other) noexcept {
  if (this != &other) {
    reset();
    L_ = std::exchange(other.L_, nullptr);
    ref_ = std::exchange(other.ref_, LUA_NOREF);
  }
  return *this;
}

LuaRef::~LuaRef() { reset(); }

void LuaRef::reset() noexcept {
  if (L_ != nullptr && ref_ != LUA_NOREF && ref_ != LUA_REFNIL) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
  L_ = nullptr;
  ref_ = LUA_NOREF;
}

void LuaRef::push(lua_State* L) const {
  if (L_ == nullptr) {
    lua_pushnil(L);
    return;
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
}

std::string pop_error_message(lua_State* L) {
  std::string out;
  int type = lua_type(L, -1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    out.assign(text, len);
  } else {
    out = fmt::format("(error object is a {} value)", lua_typename(L, type));
  }
  lua_pop(L, 1);
  return out;
}

bool raising_from_hook(lua_State* L) noexcept {
  LuaState::Control* control = control_of(L);
  return control != nullptr && control->hook_raising > 0;
}

std::string pop_error_text(lua_State* L, int status) {
  std::string_view kind;
  switch (status) {
    case LUA_ERRSYNTAX: kind = "syntax error: "; break;
    case LUA_ERRMEM: kind = "memory error: "; break;
    case LUA_ERRERR: kind = "error in error handling: "; break;
    default: kind = "runtime error: "; break;
  }
  std::string message = pop_error_message(L);
  std::string out;
  out.reserve(kind.size() + message.size());
  out.append(kind);
  out.append(message);
  return out;
}

}  // namespace plugin::core::lua
