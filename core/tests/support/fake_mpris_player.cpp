// A media player on the session bus for tests, driven by lines on its standard input; it answers
// each line with "ok" on its standard output once the line has been carried out.
//
//   own <suffix>            take the name org.mpris.MediaPlayer2.<suffix>
//   release                 give the name up
//   title|album|art|desktop <text>     set a metadata text (empty text: unset)
//   artist|albumartist <a>;<b>         set a list of names
//   length|position <microseconds>     set a number (empty: unset)
//   status <Playing|Paused|Stopped|...>
//   emit                    send PropertiesChanged for Metadata and PlaybackStatus
//   seeked <microseconds>   set the position and send Seeked
//   hang <seconds>          send PropertiesChanged, then answer nothing for a while
//   quit

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct State {
  std::optional<std::string> title, album, art, desktop;
  std::vector<std::string> artists, album_artists;
  std::optional<int64_t> length, position;
  std::string status = "Stopped";
};
State state;

int append_text_entry(sd_bus_message* reply, const char* key, const std::optional<std::string>& value) {
  if (!value) return 0;
  return sd_bus_message_append(reply, "{sv}", key, "s", value->c_str());
}

int append_list_entry(sd_bus_message* reply, const char* key, const std::vector<std::string>& values) {
  if (values.empty()) return 0;
  int r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(reply, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& v : values) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", v.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", "/org/mpris/MediaPlayer2/Track/1");
  if (r >= 0) r = append_text_entry(reply, "xesam:title", state.title);
  if (r >= 0) r = append_text_entry(reply, "xesam:album", state.album);
  if (r >= 0) r = append_text_entry(reply, "mpris:artUrl", state.art);
  if (r >= 0) r = append_list_entry(reply, "xesam:artist", state.artists);
  if (r >= 0) r = append_list_entry(reply, "xesam:albumArtist", state.album_artists);
  if (r >= 0 && state.length) r = sd_bus_message_append(reply, "{sv}", "mpris:length", "x", *state.length);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", state.status.c_str());
}

int get_position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "x", state.position.value_or(0));
}

int get_desktop(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* error) {
  if (!state.desktop) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownProperty", "none");
  return sd_bus_message_append(reply, "s", state.desktop->c_str());
}

const sd_bus_vtable kRootVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DesktopEntry", "s", get_desktop, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kPlayerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_status, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Position", "x", get_position, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_VTABLE_END,
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find(';', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> text_or_unset(const std::string& v) { return v.empty() ? std::nullopt : std::optional(v); }

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 2;
  const char* path = "/org/mpris/MediaPlayer2";
  if (sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2", kRootVtable, nullptr) < 0) return 2;
  if (sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2.Player", kPlayerVtable, nullptr) < 0)
    return 2;
  std::string owned;
  std::string pending;
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      std::string word = line.substr(0, line.find(' '));
      std::string arg = line.size() > word.size() ? line.substr(word.size() + 1) : "";
      if (word == "own") {
        owned = "org.mpris.MediaPlayer2." + arg;
        if (sd_bus_request_name(bus, owned.c_str(), 0) < 0) return 3;
      } else if (word == "release") {
        sd_bus_release_name(bus, owned.c_str());
      } else if (word == "title") {
        state.title = text_or_unset(arg);
      } else if (word == "album") {
        state.album = text_or_unset(arg);
      } else if (word == "art") {
        state.art = text_or_unset(arg);
      } else if (word == "desktop") {
        state.desktop = text_or_unset(arg);
      } else if (word == "artist") {
        state.artists = split(arg);
      } else if (word == "albumartist") {
        state.album_artists = split(arg);
      } else if (word == "length") {
        state.length = arg.empty() ? std::nullopt : std::optional<int64_t>(std::stoll(arg));
      } else if (word == "position") {
        state.position = arg.empty() ? std::nullopt : std::optional<int64_t>(std::stoll(arg));
      } else if (word == "status") {
        state.status = arg;
      } else if (word == "emit") {
        sd_bus_emit_properties_changed(bus, path, "org.mpris.MediaPlayer2.Player", "Metadata", "PlaybackStatus",
                                       nullptr);
      } else if (word == "seeked") {
        state.position = std::stoll(arg);
        sd_bus_emit_signal(bus, path, "org.mpris.MediaPlayer2.Player", "Seeked", "x", *state.position);
      } else if (word == "hang") {
        sd_bus_emit_properties_changed(bus, path, "org.mpris.MediaPlayer2.Player", "Metadata", "PlaybackStatus",
                                       nullptr);
        sd_bus_flush(bus);
        sleep(static_cast<unsigned>(std::stoul(arg)));
      } else if (word == "quit") {
        sd_bus_flush_close_unref(bus);
        return 0;
      }
      sd_bus_flush(bus);
      std::cout << "ok" << std::endl;
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
