// A media player on the session bus for tests, driven by lines on its standard input; it answers
// each line with "ok" on its standard output once the line has been carried out.
//
//   own <suffix>            take the name org.mpris.MediaPlayer2.<suffix>
//   release                 give the name up
//   title|album|art|desktop <text>     set a metadata text (empty text: unset)
//   desktop-error <count>   answer the next reads of DesktopEntry, that many, with a D-Bus error
//   entry-reads <count>     answer "ok" when DesktopEntry has been read that many times in all,
//                           and "entry-reads <n>" with the number when not
//   hold-entry              keep back the answers to reads of DesktopEntry until `answer-entry`
//   answer-entry            send those answers and answer at once again
//   artist|albumartist <a>;<b>         set a list of names
//   length|position <microseconds>     set a number (empty: unset)
//   status <Playing|Paused|Stopped|...>
//   emit                    send PropertiesChanged for Metadata and PlaybackStatus; once it is
//                           carried out the bus has routed the signal, so whatever any player
//                           sends later reaches a listener after it
//   seeked <microseconds>   set the position and send Seeked
//   repeat <milliseconds>   from now on send PropertiesChanged for Metadata and PlaybackStatus and
//                           Seeked at the position every so often, as players do while they play,
//                           whether or not answers are kept back (empty or 0: stop)
//   hold [<count>]          keep back the answers to GetAll of the player's properties, each read
//                           when it was asked, until `answer`; with a count only the next ones,
//                           and those after them are answered at once
//   asked [<count>]         wait until that many answers (one when not given) are kept back
//   answer [<count>]        send the answers kept back and answer at once again; with a count
//                           only the first ones, and go on keeping back those asked for later
//   fail [<count>]          as `answer`, but each read kept back is answered with a D-Bus error
//   reads <count>           answer "ok" when the player's properties have been read that many
//                           times since the last `hold`, kept back or not, and "reads <n>" with
//                           the number when not
//   quit

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct State {
  std::optional<std::string> title, album, art, desktop;
  std::vector<std::string> artists, album_artists;
  std::optional<int64_t> length, position;
  std::string status = "Stopped";
  size_t desktop_errors = 0;  // reads of DesktopEntry still to be answered with an error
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
  if (state.desktop_errors > 0) {
    --state.desktop_errors;
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.Failed", "the read failed");
  }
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

// While holding, the answer to a GetAll of the player's interface is read when the call comes and
// sent at `answer`, as from a player slow to answer.
bool holding = false;
std::optional<size_t> holds_left;  // nothing: every one until `answer`
// A read kept back: its call, for an error answer, and its answer.
struct Held {
  sd_bus_message* call;
  sd_bus_message* reply;
};
std::vector<Held> held;
size_t reads = 0;        // GetAll calls of the player's interface since the last `hold`
size_t entry_reads = 0;  // Get calls of DesktopEntry
// While holding the entry, reads of DesktopEntry are kept back, and answered at `answer-entry` as
// the entry is then.
bool holding_entry = false;
std::vector<sd_bus_message*> held_entries;

// The answer to GetAll of the player's interface, from the properties of its table.
sd_bus_message* player_properties(sd_bus_message* call) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_return(call, &reply) < 0) return nullptr;
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  for (const sd_bus_vtable* v = kPlayerVtable; r >= 0 && v->type != _SD_BUS_VTABLE_END; ++v) {
    if (v->type != _SD_BUS_VTABLE_PROPERTY) continue;
    r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(reply, "s", v->x.property.member);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', v->x.property.signature);
    if (r >= 0) r = v->x.property.get(nullptr, nullptr, nullptr, nullptr, reply, nullptr, nullptr);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r < 0) return sd_bus_message_unref(reply);
  return reply;
}

// Whether `m` is a read of DesktopEntry; leaves `m` to be read from its start.
bool is_entry_read(sd_bus_message* m) {
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) return false;
  const char *interface = nullptr, *property = nullptr;
  const bool entry = sd_bus_message_read(m, "ss", &interface, &property) >= 0 && interface != nullptr &&
                     property != nullptr && std::string_view(interface) == "org.mpris.MediaPlayer2" &&
                     std::string_view(property) == "DesktopEntry";
  sd_bus_message_rewind(m, 1);
  return entry;
}

// Sees every message before the object tables do; counts the reads of the player's properties
// and of its desktop entry, and keeps back the former's answers while holding.
int hold_filter(sd_bus_message* m, void*, sd_bus_error*) {
  if (is_entry_read(m)) {
    ++entry_reads;
    if (holding_entry) {
      held_entries.push_back(sd_bus_message_ref(m));
      return 1;
    }
  }
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll")) return 0;
  const char* interface = nullptr;
  const bool of_player = sd_bus_message_read(m, "s", &interface) >= 0 && interface != nullptr &&
                         std::string_view(interface) == "org.mpris.MediaPlayer2.Player";
  if (of_player) ++reads;
  if (!of_player || !holding) {
    sd_bus_message_rewind(m, 1);
    return 0;
  }
  sd_bus_message* reply = player_properties(m);
  if (reply == nullptr) return 0;
  held.push_back({sd_bus_message_ref(m), reply});
  if (holds_left && --*holds_left == 0) holding = false;
  return 1;
}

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

const char* const kPath = "/org/mpris/MediaPlayer2";

void emit_properties_changed(sd_bus* bus) {
  sd_bus_emit_properties_changed(bus, kPath, "org.mpris.MediaPlayer2.Player", "Metadata", "PlaybackStatus", nullptr);
}

// The signals sent every so often at `repeat`; a zero period sends none.
std::chrono::milliseconds repeat_period{0};
std::chrono::steady_clock::time_point next_repeat;

// Sends the repeated signals when they are due.
void repeat_if_due(sd_bus* bus) {
  if (repeat_period.count() == 0 || std::chrono::steady_clock::now() < next_repeat) return;
  emit_properties_changed(bus);
  sd_bus_emit_signal(bus, kPath, "org.mpris.MediaPlayer2.Player", "Seeked", "x", state.position.value_or(0));
  sd_bus_flush(bus);
  next_repeat = std::chrono::steady_clock::now() + repeat_period;
}

// Until the repeated signals are due, in milliseconds; -1: never.
int ms_until_repeat() {
  if (repeat_period.count() == 0) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next_repeat - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

std::optional<std::string> text_or_unset(const std::string& v) { return v.empty() ? std::nullopt : std::optional(v); }

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 2;
  if (sd_bus_add_object_vtable(bus, nullptr, kPath, "org.mpris.MediaPlayer2", kRootVtable, nullptr) < 0) return 2;
  if (sd_bus_add_object_vtable(bus, nullptr, kPath, "org.mpris.MediaPlayer2.Player", kPlayerVtable, nullptr) < 0)
    return 2;
  if (sd_bus_add_filter(bus, nullptr, hold_filter, nullptr) < 0) return 2;
  std::string owned;
  std::string pending;
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    repeat_if_due(bus);
    pollfd fds[2] = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (poll(fds, 2, ms_until_repeat()) < 0) continue;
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
      } else if (word == "desktop-error") {
        state.desktop_errors = std::stoul(arg);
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
        emit_properties_changed(bus);
        // The bus handles one sender's messages in order: once it has answered this call, it has
        // routed the signal.
        sd_bus_message* id = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                               nullptr, &id, "") < 0)
          return 4;
        sd_bus_message_unref(id);
      } else if (word == "seeked") {
        state.position = std::stoll(arg);
        sd_bus_emit_signal(bus, kPath, "org.mpris.MediaPlayer2.Player", "Seeked", "x", *state.position);
      } else if (word == "repeat") {
        repeat_period = std::chrono::milliseconds(arg.empty() ? 0 : std::stoll(arg));
        next_repeat = std::chrono::steady_clock::now();
        repeat_if_due(bus);
      } else if (word == "hold") {
        holds_left = arg.empty() ? std::nullopt : std::optional<size_t>(std::stoul(arg));
        reads = 0;
        holding = !holds_left || *holds_left > 0;
      } else if (word == "asked") {
        const size_t count = arg.empty() ? 1 : std::stoul(arg);
        while (held.size() < count) {
          int r = sd_bus_process(bus, nullptr);
          if (r < 0) return 4;
          repeat_if_due(bus);
          const int wait_ms = ms_until_repeat();
          if (r == 0 && sd_bus_wait(bus, wait_ms < 0 ? UINT64_MAX : static_cast<uint64_t>(wait_ms) * 1000) < 0) {
            return 4;
          }
        }
      } else if (word == "answer" || word == "fail") {
        const size_t count = arg.empty() ? held.size() : std::min<size_t>(held.size(), std::stoul(arg));
        if (arg.empty()) holding = false;
        for (size_t i = 0; i < count; ++i) {
          if (word == "answer") {
            sd_bus_send(bus, held[i].reply, nullptr);
          } else {
            sd_bus_message* error = nullptr;
            if (sd_bus_message_new_method_errorf(held[i].call, &error, "org.freedesktop.DBus.Error.Failed",
                                                 "the read failed") >= 0) {
              sd_bus_send(bus, error, nullptr);
              sd_bus_message_unref(error);
            }
          }
          sd_bus_message_unref(held[i].reply);
          sd_bus_message_unref(held[i].call);
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
      } else if (word == "reads") {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        if (reads != std::stoul(arg)) {
          std::cout << "reads " << reads << std::endl;
          continue;
        }
      } else if (word == "entry-reads") {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        if (entry_reads != std::stoul(arg)) {
          std::cout << "entry-reads " << entry_reads << std::endl;
          continue;
        }
      } else if (word == "hold-entry") {
        holding_entry = true;
      } else if (word == "answer-entry") {
        holding_entry = false;
        for (sd_bus_message* call : held_entries) {
          sd_bus_message* reply = nullptr;
          if (!state.desktop) {
            sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownProperty", "none");
          } else if (sd_bus_message_new_method_return(call, &reply) >= 0) {
            if (sd_bus_message_append(reply, "v", "s", state.desktop->c_str()) >= 0) sd_bus_send(bus, reply, nullptr);
            sd_bus_message_unref(reply);
          }
          sd_bus_message_unref(call);
        }
        held_entries.clear();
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
