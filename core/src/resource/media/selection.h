#pragma once
// Which of the players on the bus is the current one.

#include <string>

#include "resource/media/player_state.h"

namespace resource::media {

// Of `players`, a map from each player's name to what `state_of` gives its PlayerState from, the
// one whose start of playing was heard last, else the first by name, of those that can be current;
// empty when none can. A player of which nothing was heard is never taken for a stopped one.
template <class Players, class StateOf>
std::string choose_current(const Players& players, StateOf state_of) {
  const std::string* best = nullptr;
  Order best_start = 0;
  for (const auto& [name, player] : players) {
    const PlayerState& state = state_of(player);
    if (!state.can_be_current()) continue;
    if (best == nullptr || state.became_playing() > best_start) {
      best = &name;
      best_start = state.became_playing();
    }
  }
  return best != nullptr ? *best : std::string();
}

}  // namespace resource::media
