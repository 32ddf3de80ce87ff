#include "resource/media/mpris_message.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/text.h"

namespace resource::media {
namespace {

bool is_player_name(std::string_view name) {
  return name.starts_with(kPlayerPrefix) && name.size() > kPlayerPrefix.size();
}

// Reads the value of a variant as text ("s", "o") or a list of texts ("as", joined with ", ").
std::optional<std::string> read_variant_text(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || contents == nullptr) return std::nullopt;
  std::string signature = contents;
  if (signature == "s" || signature == "o") {
    const char* text = nullptr;
    if (sd_bus_message_enter_container(m, 'v', contents) < 0) return std::nullopt;
    int r = sd_bus_message_read_basic(m, signature[0], &text);
    sd_bus_message_exit_container(m);
    if (r < 0 || text == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (signature == "as") {
    if (sd_bus_message_enter_container(m, 'v', contents) < 0) return std::nullopt;
    char** list = nullptr;
    int r = sd_bus_message_read_strv(m, &list);
    sd_bus_message_exit_container(m);
    if (r < 0 || list == nullptr) return std::nullopt;
    std::string joined;
    bool any = false;
    for (char** item = list; *item != nullptr; ++item) {
      if (auto text = clean_text(*item)) {
        if (any) joined += ", ";
        joined += *text;
        any = true;
      }
      std::free(*item);
    }
    std::free(list);
    if (!any) return std::nullopt;
    return joined;
  }
  sd_bus_message_skip(m, "v");
  return std::nullopt;
}

// Reads the value of a variant of any integer type (or a double) as a signed number.
std::optional<int64_t> read_variant_number(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || contents == nullptr) return std::nullopt;
  std::string signature = contents;
  if (signature.size() != 1 || std::strchr("xtiunqyd", signature[0]) == nullptr) {
    sd_bus_message_skip(m, "v");
    return std::nullopt;
  }
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return std::nullopt;
  union {
    int64_t x;
    uint64_t t;
    int32_t i;
    uint32_t u;
    int16_t n;
    uint16_t q;
    uint8_t y;
    double d;
  } value{};
  int r = sd_bus_message_read_basic(m, signature[0], &value);
  sd_bus_message_exit_container(m);
  if (r < 0) return std::nullopt;
  switch (signature[0]) {
    case 'x': return value.x;
    case 't': return value.t > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value.t);
    case 'i': return value.i;
    case 'u': return value.u;
    case 'n': return value.n;
    case 'q': return value.q;
    case 'y': return value.y;
    default:
      if (!(value.d == value.d)) return std::nullopt;
      return static_cast<int64_t>(value.d);
  }
}

void read_metadata(sd_bus_message* m, Metadata& out) {
  if (sd_bus_message_enter_container(m, 'v', "a{sv}") < 0) {
    sd_bus_message_skip(m, "v");
    return;
  }
  if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read_basic(m, 's', &key) < 0 || key == nullptr) break;
      std::string_view k = key;
      if (k == "xesam:title") {
        out.title = read_variant_text(m);
      } else if (k == "xesam:artist") {
        out.artist = read_variant_text(m);
      } else if (k == "xesam:albumArtist") {
        out.album_artist = read_variant_text(m);
      } else if (k == "xesam:album") {
        out.album = read_variant_text(m);
      } else if (k == "mpris:artUrl") {
        out.art_url = read_variant_text(m);
      } else if (k == "mpris:length") {
        out.length_us = read_variant_number(m);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

// Reads a dictionary of the player interface's properties; nothing when it cannot be read.
std::optional<PropertyChanges> read_properties(sd_bus_message* m) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return std::nullopt;
  PropertyChanges out;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) < 0 || key == nullptr) break;
    std::string_view k = key;
    if (k == "PlaybackStatus") {
      out.values.status = read_variant_text(m);
      out.mark(Property::Status);
    } else if (k == "Position") {
      out.values.position_us = read_variant_number(m);
      out.mark(Property::Position);
    } else if (k == "Metadata") {
      read_metadata(m, out.values.metadata);
      out.mark(Property::Metadata);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return out;
}

template <class T, class Read>
Answer<T> answer_of(sd_bus_message* reply, Read read) {
  if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY)) return {};
  if (sd_bus_message_is_method_error(reply, nullptr)) return {true, std::nullopt, true};
  return {true, read(reply)};
}

}  // namespace

std::optional<std::string> clean_text(std::string_view text) {
  std::string lossy = common::utf8_lossy(text);
  std::string_view trimmed = common::trim_unicode(lossy);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<PropertyChanges> read_signal(sd_bus_message* m) {
  if (sd_bus_message_is_signal(m, kPlayerInterface, "Seeked")) {
    int64_t position_us = 0;
    if (sd_bus_message_read_basic(m, 'x', &position_us) < 0) return std::nullopt;
    PropertyChanges changes;
    changes.values.position_us = position_us;
    changes.mark(Property::Position);
    return changes;
  }
  const char* interface = nullptr;
  if (sd_bus_message_read_basic(m, 's', &interface) < 0 || interface == nullptr ||
      std::string_view(interface) != kPlayerInterface) {
    return std::nullopt;
  }
  return read_properties(m);
}

Answer<PlayerProperties> read_properties_answer(sd_bus_message* reply) {
  return answer_of<PlayerProperties>(reply, [](sd_bus_message* m) -> std::optional<PlayerProperties> {
    auto properties = read_properties(m);
    if (!properties) return std::nullopt;
    return std::move(properties->values);
  });
}

Answer<std::string> read_desktop_entry_answer(sd_bus_message* reply) {
  auto answer = answer_of<std::string>(reply, [](sd_bus_message* m) -> std::optional<std::string> {
    auto text = read_variant_text(m);
    return text ? clean_text(*text) : std::nullopt;
  });
  // A player without the property says so with one of these: it has no desktop entry.
  if (sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.UnknownProperty") ||
      sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.InvalidArgs")) {
    answer.error = false;
  }
  return answer;
}

std::optional<OwnerChange> read_owner_change(sd_bus_message* m) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || name == nullptr) return std::nullopt;
  if (!is_player_name(name)) return std::nullopt;
  return OwnerChange{name, new_owner != nullptr ? new_owner : ""};
}

std::optional<std::vector<std::string>> read_player_names(sd_bus_message* reply) {
  char** names = nullptr;
  if (sd_bus_message_read_strv(reply, &names) < 0 || names == nullptr) return std::nullopt;
  std::vector<std::string> players;
  for (char** item = names; *item != nullptr; ++item) {
    if (is_player_name(*item)) players.emplace_back(*item);
    std::free(*item);
  }
  std::free(names);
  return players;
}

std::optional<std::string> read_name_owner(sd_bus_message* reply) {
  const char* owner = nullptr;
  if (sd_bus_message_read(reply, "s", &owner) < 0 || owner == nullptr) return std::nullopt;
  return std::string(owner);
}

}  // namespace resource::media
