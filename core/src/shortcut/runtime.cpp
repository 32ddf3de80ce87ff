#include "shortcut/runtime.h"

#include <optional>

#include <fmt/format.h>

#include "shortcut/normalize.h"

namespace shortcut {

struct ShortcutUpdateRequest::State {
  enum class Phase { Pending, Claimed, Abandoned, Answered, Dropped };

  Bindings bindings;
  std::weak_ptr<ShortcutRuntime> runtime;
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Pending;
  std::optional<common::Status> result;

  void finish(Phase final_phase, std::optional<common::Status> answer) {
    std::lock_guard lock(mutex);
    if (phase == Phase::Answered || phase == Phase::Dropped || phase == Phase::Abandoned) return;
    phase = final_phase;
    result = std::move(answer);
    changed.notify_all();
  }
};

ShortcutUpdateRequest::~ShortcutUpdateRequest() {
  if (state_) state_->finish(State::Phase::Dropped, std::nullopt);
}

const ShortcutUpdateRequest::Bindings& ShortcutUpdateRequest::bindings() const { return state_->bindings; }

bool ShortcutUpdateRequest::claim() {
  std::lock_guard lock(state_->mutex);
  if (state_->phase != State::Phase::Pending) return false;
  state_->phase = State::Phase::Claimed;
  return true;
}

void ShortcutUpdateRequest::answer(common::Status result) {
  if (result) {
    if (auto runtime = state_->runtime.lock()) {
      // Stored before the requester wakes: a later update cannot overtake this one.
      std::lock_guard lock(runtime->mutex_);
      runtime->bindings_ = state_->bindings;
    }
  }
  state_->finish(State::Phase::Answered, std::move(result));
}

ShortcutRuntime::Created ShortcutRuntime::create(std::chrono::milliseconds reply_timeout) {
  auto [tx, rx] = common::make_channel<ShortcutUpdateRequest>();
  return {std::make_shared<ShortcutRuntime>(std::move(tx), reply_timeout), std::move(rx)};
}

ShortcutRuntime::ShortcutRuntime(UpdateSender updates, std::chrono::milliseconds reply_timeout)
    : bindings_(api::dto::default_shortcut_bindings()), updates_(std::move(updates)), reply_timeout_(reply_timeout) {}

ShortcutRuntime::Bindings ShortcutRuntime::current_bindings() const {
  std::lock_guard lock(mutex_);
  return bindings_;
}

void ShortcutRuntime::set_bindings(const Bindings& bindings) {
  Bindings normalized = normalize_bindings(bindings);
  std::lock_guard lock(mutex_);
  bindings_ = std::move(normalized);
}

common::Result<ShortcutRuntime::Bindings> ShortcutRuntime::apply_update(const Bindings& bindings) {
  using Phase = ShortcutUpdateRequest::State::Phase;
  auto state = std::make_shared<ShortcutUpdateRequest::State>();
  state->bindings = normalize_bindings(bindings);
  state->runtime = weak_from_this();
  if (auto sent = updates_.send(ShortcutUpdateRequest(state)); !sent) {
    return common::fail(fmt::format("Failed to queue shortcut update: {}", sent.error()));
  }

  std::unique_lock lock(state->mutex);
  auto settled = [&] { return state->phase == Phase::Answered || state->phase == Phase::Dropped; };
  if (!state->changed.wait_for(lock, reply_timeout_, settled)) {
    if (state->phase == Phase::Pending) {
      state->phase = Phase::Abandoned;
      return common::fail("Timed out while applying global shortcut update");
    }
    // The tray is registering this request right now: its answer decides.
    state->changed.wait(lock, settled);
  }
  if (state->phase == Phase::Dropped) return common::fail("Global shortcut runtime is unavailable");
  if (!*state->result) return common::fail(state->result->error());
  return state->bindings;
}

}  // namespace shortcut
