#pragma once
// The messages that the media watcher reads: the signals and answers of the players, and the
// bus's answers and signals about their names. Only reading: nothing here sends or waits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resource/media/player_state.h"

struct sd_bus_message;

namespace resource::media {

inline constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// `text` as valid UTF-8 without white space at either end; nothing when that leaves nothing.
std::optional<std::string> clean_text(std::string_view text);

// What a player's signal says of the properties the watcher follows: a PropertiesChanged of the
// player interface, or a Seeked; nothing for another interface's or one that cannot be read.
std::optional<PropertyChanges> read_signal(sd_bus_message* m);

// What the reply to a call of a player gives: `answered` false when no answer came within the
// bound, so that what was known of the player holds; else `value`, nothing when the answer was an
// error or unreadable.
template <class T>
struct Answer {
  bool answered = false;
  std::optional<T> value;
  bool error = false;  // answered with an error that tells nothing of the value
};

// The reply to GetAll of the player interface.
Answer<PlayerProperties> read_properties_answer(sd_bus_message* reply);
// The reply to Get of the desktop entry, cleaned as a text.
Answer<std::string> read_desktop_entry_answer(sd_bus_message* reply);

// A NameOwnerChanged of a player's name: the name and its new owner, empty when the name went;
// nothing for another name or one that cannot be read.
struct OwnerChange {
  std::string name;
  std::string new_owner;
};
std::optional<OwnerChange> read_owner_change(sd_bus_message* m);

// The players' names in the reply to ListNames; nothing when it cannot be read.
std::optional<std::vector<std::string>> read_player_names(sd_bus_message* reply);
// The unique name in the reply to GetNameOwner; nothing when it cannot be read.
std::optional<std::string> read_name_owner(sd_bus_message* reply);

}  // namespace resource::media
