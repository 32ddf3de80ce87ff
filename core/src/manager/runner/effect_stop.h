#pragma once
// The effects alive on one frame-runner thread, so that stopping the runner can interrupt a call
// into an effect that does not return by itself before the thread is joined.

#include <algorithm>
#include <mutex>
#include <vector>

#include "plugin/effect/effect.h"

namespace manager::runner {

class EffectStopList {
 public:
  // The runner's thread, after creating an effect; asked to stop at once when the runner is stopping.
  void add(plugin::effect::Effect* effect) {
    std::lock_guard lock(mutex_);
    effects_.push_back(effect);
    if (stopping_) effect->request_stop();
  }
  // The runner's thread, before destroying the effect.
  void remove(plugin::effect::Effect* effect) {
    std::lock_guard lock(mutex_);
    effects_.erase(std::remove(effects_.begin(), effects_.end(), effect), effects_.end());
  }
  // Any thread: asks every effect, present and later, to stop.
  void stop_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto* effect : effects_) effect->request_stop();
  }

 private:
  std::mutex mutex_;
  std::vector<plugin::effect::Effect*> effects_;
  bool stopping_ = false;
};

// The stop list of the runner whose thread this is; null on other threads.
EffectStopList* thread_effect_stop_list();
void set_thread_effect_stop_list(EffectStopList* list);

}  // namespace manager::runner
