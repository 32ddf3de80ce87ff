#include "platform/pending_saves.h"

#include <iterator>
#include <optional>
#include <system_error>

#include "common/thread_name.h"
#include "logger/log.h"

namespace platform {

PendingSaves::PendingSaves(std::string_view log_target, std::chrono::milliseconds interval)
    : log_target_(log_target), interval_(interval) {}

PendingSaves::~PendingSaves() {
  stop();
  give_up_pending();
}

void PendingSaves::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PendingSaves::finish() {
  flush();
  stop();
  give_up_pending();
}

void PendingSaves::give_up_pending() {
  std::lock_guard lock(mutex_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto& slot = it->second;
    if (slot.pending && slot.held) {
      logger::warn(log_target_,
                   "[config] Held-back save dropped at shutdown: its device was never restored, and its file keeps the "
                   "stored settings",
                   {{"save", it->first}, {"reason", slot.error}});
    } else if (slot.pending) {
      logger::warn(log_target_, "[config] Unsaved change dropped at shutdown: its save kept failing",
                   {{"save", it->first}, {"err", slot.error}});
    }
    if (slot.pending) {
      slot.pending = nullptr;
      --pending_count_;
    }
    it = slot.users == 0 ? slots_.erase(it) : std::next(it);
  }
}

SaveAttempt PendingSaves::save(const std::string& key, Save save) { return attempt(key, std::move(save), true); }

SaveAttempt PendingSaves::save_once(const std::string& key, Save save) { return attempt(key, std::move(save), false); }

void PendingSaves::keep(const std::string& key, Save save, std::string error) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[key];
  ++slot.kept;
  settle(key, slot, SaveAttempt::failed(std::move(error)), save, slot.kept);
}

void PendingSaves::flush() {
  for (const auto& key : pending()) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    attempt(key, {}, true);
  }
}

std::vector<std::string> PendingSaves::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, slot] : slots_) {
    if (slot.pending) keys.push_back(key);
  }
  return keys;
}

SaveAttempt PendingSaves::attempt(const std::string& key, Save save, bool keep_failure) {
  std::shared_ptr<std::mutex> turn;
  {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[key];
    ++slot.users;
    turn = slot.turn;
  }
  std::lock_guard in_turn(*turn);
  uint64_t kept_before = 0;
  {
    std::lock_guard lock(mutex_);
    auto& slot = slots_.at(key);
    kept_before = slot.kept;
    if (!save) save = slot.pending;
  }
  // Outside the bookkeeping lock: a write may take its time, and other keys go on meanwhile.
  std::optional<SaveAttempt> result;
  if (save) result = save();
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  const bool ends = result && (result->outcome == SaveAttempt::Outcome::Written ||
                               result->outcome == SaveAttempt::Outcome::NothingToSave);
  if (result && (keep_failure || ends)) settle(key, it->second, *result, save, kept_before);
  if (--it->second.users == 0 && !it->second.pending) slots_.erase(it);
  return result.value_or(SaveAttempt::written());
}

void PendingSaves::settle(const std::string& key, Slot& slot, const SaveAttempt& result, Save& save,
                          uint64_t kept_before) {
  const bool was_pending = static_cast<bool>(slot.pending);
  const bool held = result.outcome == SaveAttempt::Outcome::Held;
  if (result.outcome == SaveAttempt::Outcome::Failed || held) {
    // A save kept during this attempt is newer than the one that just failed.
    if (slot.kept != kept_before && was_pending) return;
    slot.pending = std::move(save);
    slot.error = result.error;
    slot.held = held;
    if (was_pending) return;
    ++pending_count_;
    if (held) {
      logger::warn(log_target_, "[config] Save held back until it may be written",
                   {{"save", key}, {"reason", result.error}});
    } else {
      logger::warn(log_target_, "[config] Save failed; it is written again until it succeeds",
                   {{"save", key}, {"err", result.error}});
    }
    if (!thread_.joinable() && !stopping_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        logger::warn(log_target_,
                     "[config] Failed to start the thread that retries saves; they are retried at shutdown",
                     {{"err", e.what()}});
      }
    }
    wake_.notify_all();
    return;
  }
  if (!was_pending || slot.kept != kept_before) return;
  slot.pending = nullptr;
  --pending_count_;
  if (result.outcome == SaveAttempt::Outcome::Written) {
    logger::info(log_target_, "[config] Pending save written", {{"save", key}});
  } else {
    logger::info(log_target_, "[config] Pending save dropped: nothing left to save",
                 {{"save", key}, {"reason", result.error}});
  }
}

void PendingSaves::run() {
  common::set_thread_name("save-retry");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || pending_count_ > 0; });
    if (wake_.wait_for(lock, interval_, [&] { return stopping_; })) return;
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace platform
