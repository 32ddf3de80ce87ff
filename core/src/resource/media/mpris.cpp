#include "resource/media/mpris.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/backoff.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "logger/log.h"
#include "resource/media/artwork.h"
#include "resource/media/service.h"

namespace resource::media {
namespace {

constexpr std::string_view kLogTarget = "core_lib::resource::media::linux";
constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// Calls to the bus itself take the bus's own time-out; calls to a player the watcher's bound.
constexpr uint64_t kBusDefaultTimeout = 0;

// Closed without flushing: a flush waits for a bus that may never answer, and nothing the
// watcher sends matters once it lets go of the connection.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// The waits before connecting again to a bus that is missing or was lost: doubled after each
// failed attempt up to the bound.
constexpr std::chrono::milliseconds kFirstReconnectDelay{1000};
constexpr std::chrono::milliseconds kMaxReconnectDelay{30'000};
// The pause after a wait on the bus that failed, before waiting again.
constexpr std::chrono::milliseconds kWaitFailurePause{100};
// A player that did not answer is asked again after as long as the bound on an answer, then
// twice as long each time it stays silent, up to this.
constexpr std::chrono::milliseconds kMaxAskAgainPause{30'000};

using Instant = std::chrono::steady_clock::time_point;

std::optional<std::string> clean_text(std::string_view text) {
  std::string lossy = common::utf8_lossy(text);
  std::string_view trimmed = common::trim_unicode(lossy);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Until the next timed event of the bus, in milliseconds for poll(); -1: none.
int bus_timeout_ms(sd_bus* bus) {
  uint64_t timeout_usec = UINT64_MAX;
  sd_bus_get_timeout(bus, &timeout_usec);
  if (timeout_usec == UINT64_MAX) return -1;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  return timeout_usec <= now_usec ? 0
                                  : static_cast<int>(std::min<uint64_t>((timeout_usec - now_usec) / 1000 + 1, 60'000));
}

// Until the earlier of the bus's next timed event and `deadline`, in milliseconds for poll();
// -1: neither.
int poll_timeout_ms(sd_bus* bus, std::optional<Instant> deadline) {
  const int bus_ms = bus_timeout_ms(bus);
  if (!deadline) return bus_ms;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  const int deadline_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
  return bus_ms < 0 ? deadline_ms : std::min(bus_ms, deadline_ms);
}

// Sleeps for `delay`; false when the watcher is asked to stop first.
bool pause(std::chrono::milliseconds delay, std::stop_token stop) {
  return common::SteadyClock().sleep_until(std::chrono::steady_clock::now() + delay, stop);
}

// Every wait of the watcher on its bus, whether for a change, a reply or the connection's
// hand-shake, also watches the wake-up pipe: a bus that accepts but never answers holds up no
// stop. A wait that fails is logged once per run of failures and tried again after a pause.
class Waiter {
 public:
  Waiter(const common::PollFunction& poll, int wake_fd, std::stop_token stop)
      : poll_(poll), wake_fd_(wake_fd), stop_(std::move(stop)) {}

  // Until the bus has work, one of its timers is due or `deadline` has come; false once the
  // watcher is asked to stop.
  bool wait(sd_bus* bus, std::optional<Instant> deadline = std::nullopt) {
    if (stopped()) return false;
    int events = sd_bus_get_events(bus);
    // A connection that failed says why at the next sd_bus_process.
    if (events < 0) return true;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake_fd_, POLLIN, 0}};
    if (poll_(fds, 2, poll_timeout_ms(bus, deadline)) < 0) {
      const int error = errno;
      if (error == EINTR) return !stopped();
      // Media changes would go unheard until Core restarts: wait again after a pause instead.
      auto failure = failures_.failed();
      if (failure.began_outage) {
        logger::error(kLogTarget, "[media] Waiting for the session bus failed", {{"err", std::strerror(error)}});
      }
      return pause(failure.delay, stop_);
    }
    if (failures_.succeeded()) logger::info(kLogTarget, "[media] Waiting for the session bus works again");
    return fds[1].revents == 0 && !stopped();
  }

  bool stopped() const { return stop_.stop_requested(); }

 private:
  const common::PollFunction& poll_;
  int wake_fd_;
  std::stop_token stop_;
  common::Backoff failures_{kWaitFailurePause, kWaitFailurePause};
};

// A method call, or the error that kept it from being built.
common::Result<Message> new_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                 const char* member, std::initializer_list<const char*> string_args) {
  sd_bus_message* raw = nullptr;
  if (int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member); r < 0) {
    return common::fail(std::strerror(-r));
  }
  Message request(raw);
  for (const char* arg : string_args) {
    if (int r = sd_bus_message_append_basic(raw, 's', arg); r < 0) return common::fail(std::strerror(-r));
  }
  return request;
}

// Sends `request` without waiting: its reply lands in `reply` from sd_bus_process (an error too:
// a call that times out gets one from sd-bus). The call is dropped with the slot: a reply that
// comes after finds no callback.
common::Result<Slot> send(sd_bus* bus, sd_bus_message* request, uint64_t timeout_usec, Message* reply) {
  sd_bus_slot* raw_slot = nullptr;
  int r = sd_bus_call_async(
      bus, &raw_slot, request,
      [](sd_bus_message* m, void* data, sd_bus_error*) {
        static_cast<Message*>(data)->reset(sd_bus_message_ref(m));
        return 0;
      },
      reply, timeout_usec);
  if (r < 0) return common::fail(std::strerror(-r));
  return Slot(raw_slot);
}

// A call to the bus itself: runs the bus until its reply comes, the connection fails or the
// watcher is asked to stop. Signals heard meanwhile are handled as usual.
common::Result<Message> call_bus(sd_bus* bus, Waiter& waiter, const char* member,
                                 std::initializer_list<const char*> string_args = {}) {
  auto request =
      new_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, string_args);
  if (!request) return request;
  Message reply;
  auto slot = send(bus, request->get(), kBusDefaultTimeout, &reply);
  if (!slot) return common::fail(slot.error());
  for (;;) {
    int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return common::fail(std::strerror(-processed));
    // A call that times out gets its error reply from sd_bus_process, which then says it did
    // nothing: the reply is looked for before any wait, which would have no time-out left.
    if (reply) break;
    if (processed == 0 && !waiter.wait(bus)) return common::fail("stopped");
  }
  if (const sd_bus_error* error = sd_bus_message_get_error(reply.get())) {
    return common::fail(error->message != nullptr ? error->message : error->name);
  }
  return reply;
}

// A call to the properties of a player's object that sd-bus gives up after `timeout_usec`; its
// reply lands in `reply`.
common::Result<Slot> call_player(sd_bus* bus, uint64_t timeout_usec, const std::string& destination, const char* member,
                                 std::initializer_list<const char*> string_args, Message* reply) {
  auto request =
      new_call(bus, destination.c_str(), kObjectPath, "org.freedesktop.DBus.Properties", member, string_args);
  if (!request) return common::fail(request.error());
  return send(bus, request->get(), timeout_usec, reply);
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

// What a player's Metadata says.
struct Metadata {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<int64_t> length_us;
  std::optional<std::string> art_url;
};

// What is known of a player's properties.
struct PlayerProperties {
  std::optional<std::string> status;
  std::optional<int64_t> position_us;
  Metadata metadata;
};

// Properties as a player sends them (all of them in an answer to GetAll, the changed ones in a
// signal): their values, and which of them it sent.
struct PropertyChanges {
  PlayerProperties values;
  bool status = false;
  bool position = false;
  bool metadata = false;

  void apply_to(PlayerProperties& properties) const {
    if (status) properties.status = values.status;
    if (position) properties.position_us = values.position_us;
    if (metadata) properties.metadata = values.metadata;
  }
  // Takes in changes sent after these.
  void add(const PropertyChanges& later) {
    later.apply_to(values);
    status |= later.status;
    position |= later.position;
    metadata |= later.metadata;
  }
};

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
      out.status = true;
    } else if (k == "Position") {
      out.values.position_us = read_variant_number(m);
      out.position = true;
    } else if (k == "Metadata") {
      read_metadata(m, out.values.metadata);
      out.metadata = true;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return out;
}

// What a player's signal says of the properties the watcher follows: a PropertiesChanged of the
// player interface, or a Seeked; nothing for another interface's or one that cannot be read.
std::optional<PropertyChanges> read_signal(sd_bus_message* m) {
  if (sd_bus_message_is_signal(m, kPlayerInterface, "Seeked")) {
    int64_t position_us = 0;
    if (sd_bus_message_read_basic(m, 'x', &position_us) < 0) return std::nullopt;
    PropertyChanges changes;
    changes.values.position_us = position_us;
    changes.position = true;
    return changes;
  }
  const char* interface = nullptr;
  if (sd_bus_message_read_basic(m, 's', &interface) < 0 || interface == nullptr ||
      std::string_view(interface) != kPlayerInterface) {
    return std::nullopt;
  }
  return read_properties(m);
}

// What the reply to a call of a player gives: `answered` false when no answer came within the
// bound, so that what was known of the player holds; else `value`, nothing when the answer was an
// error or unreadable.
template <class T>
struct Answer {
  bool answered = false;
  std::optional<T> value;
};

template <class T, class Read>
Answer<T> answer_of(sd_bus_message* reply, Read read) {
  if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY)) return {};
  if (sd_bus_message_is_method_error(reply, nullptr)) return {true, std::nullopt};
  return {true, read(reply)};
}

std::optional<PlayerProperties> read_player(sd_bus_message* reply) {
  auto properties = read_properties(reply);
  if (!properties) return std::nullopt;
  return std::move(properties->values);
}

std::optional<std::string> read_desktop_entry(sd_bus_message* reply) {
  auto text = read_variant_text(reply);
  return text ? clean_text(*text) : std::nullopt;
}

MediaPlaybackStatus to_status(const std::optional<std::string>& status) {
  if (status == "Playing") return MediaPlaybackStatus::Playing;
  if (status == "Paused") return MediaPlaybackStatus::Paused;
  return MediaPlaybackStatus::Stopped;
}

uint64_t unix_ms_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The call out to a player, if any.
enum class Asking { Nothing, Properties, DesktopEntry };

// What a player signalled that is not yet part of what is known of it, and when the first of it
// was heard.
struct Heard {
  std::optional<PropertyChanges> changes;
  Instant since{};

  explicit operator bool() const { return changes.has_value(); }
  void add(const PropertyChanges& later, Instant at) {
    if (changes) {
      changes->add(later);
    } else {
      changes = later;
      since = at;
    }
  }
  void add(const Heard& later) {
    if (later) add(*later.changes, later.since);
  }
};

struct Player {
  Player(std::string owner, std::chrono::milliseconds first_ask_again)
      : owner(std::move(owner)), ask_again(first_ask_again, kMaxAskAgainPause) {}

  std::string owner;  // unique bus name
  MediaPlaybackStatus status = MediaPlaybackStatus::Stopped;
  // Where its last start of playing falls in the order of what the watcher heard (see
  // WatchState::order); 0: never.
  uint64_t became_playing = 0;
  // Whether the latest word heard of it, a signal or an answer, says it plays, and where that
  // start of playing falls in the order: a signal's when it came, an answer's when its call was
  // sent.
  bool heard_playing = false;
  uint64_t heard_playing_from = 0;
  // What its answers and signals said. A player that does not answer has not stopped: this holds
  // until it answers again.
  std::optional<PlayerProperties> properties;
  std::optional<std::string> desktop_entry;
  // Its first read is over, answered or not; until then it may be playing unbeknown.
  bool read_once = false;
  // Failing while it is given up: from a call it left unanswered to one it answers.
  common::Backoff ask_again;
  // While it waits out its pause: when it is asked again.
  std::optional<Instant> ask_again_at;
  bool news = false;  // what is known of it changed since it was last published as current
  // It just answered: its desktop entry is asked for before it is published as current.
  bool desktop_entry_due = false;

  // At most one call out to it at a time, whose reply lands here (the map keeps the player in
  // place) for settle(), or a signal of the player that comes after it, to take up. The call goes
  // with the player: one that went or changed hands meanwhile takes no reply.
  Asking asking = Asking::Nothing;
  Message reply;
  Slot call;
  uint64_t call_order = 0;  // where the last read was sent in the order of what was heard
  bool read_again = false;  // it signalled while the call was out
  // What it signalled that no answer covers yet: before the call out was sent (its answer covers
  // that) and since (the answer may have been made before it). Taken into `properties` when no
  // answer comes in time, or once the first of it is a bound old.
  Heard heard_before_call;
  Heard heard_during_call;
  // Taken in while a call is out: published without waiting for the answer.
  bool heard_overdue = false;
};

// The watcher's view of the bus, touched only by its thread (callbacks run inside
// sd_bus_process on that thread).
struct WatchState {
  explicit WatchState(std::chrono::milliseconds call_timeout) : call_timeout(call_timeout) {}

  // A player that appeared or changed hands, read at the next settle().
  void add_player(const std::string& name, const std::string& owner) {
    players.insert_or_assign(name, Player(owner, call_timeout));
    dirty_owners.insert(owner);
  }

  // What an answer with an error or nothing readable gives is a stopped player with nothing known
  // of it.
  void take_up_reply(Player& player) {
    const Message reply = std::move(player.reply);
    player.call.reset();
    switch (std::exchange(player.asking, Asking::Nothing)) {
      case Asking::Properties: {
        auto answer = answer_of<PlayerProperties>(reply.get(), read_player);
        if (!answer.answered) return no_answer(player);
        // A status signalled while the call was out is the later word, for all the watcher knows.
        if (!player.heard_during_call || !player.heard_during_call.changes->status) {
          const bool playing = answer.value && to_status(answer.value->status) == MediaPlaybackStatus::Playing;
          if (playing && !player.heard_playing) player.heard_playing_from = player.call_order;
          player.heard_playing = playing;
        }
        answer_came(player);
        // The answer covers what was signalled before the call; what came since is read again.
        player.heard_before_call = std::exchange(player.heard_during_call, {});
        if (!answer.value) player.desktop_entry.reset();
        player.properties = std::move(answer.value);
        update_status(player);
        player.news = true;
        player.desktop_entry_due = player.properties.has_value();
        return;
      }
      case Asking::DesktopEntry: {
        auto answer = answer_of<std::string>(reply.get(), read_desktop_entry);
        if (!answer.answered) return no_answer(player);
        answer_came(player);
        player.heard_before_call.add(std::exchange(player.heard_during_call, {}));
        player.desktop_entry = std::move(answer.value);
        return;
      }
      case Asking::Nothing: return;
    }
  }

  // A player that gave no answer within the bound is asked again after a pause, longer each time
  // it stays silent, whatever it signals meanwhile; what it signalled is what is known of it.
  void no_answer(Player& player) {
    player.read_once = true;
    player.ask_again_at = std::chrono::steady_clock::now() + player.ask_again.failed().delay;
    player.read_again = false;
    fold_heard(player);
  }
  void answer_came(Player& player) {
    player.read_once = true;
    player.ask_again.succeeded();
    player.ask_again_at.reset();
    if (std::exchange(player.read_again, false)) dirty_owners.insert(player.owner);
  }

  // Keeps what a player signalled: taken in at once while it waits out its pause, else kept for
  // the answer to come. A start of playing takes its place in the order as it is heard.
  void hear(Player& player, const PropertyChanges& changes) {
    if (changes.status) {
      const bool playing = to_status(changes.values.status) == MediaPlaybackStatus::Playing;
      if (playing && !player.heard_playing) player.heard_playing_from = ++order;
      player.heard_playing = playing;
    }
    if (player.ask_again.failing() && player.asking == Asking::Nothing) {
      fold(player, changes);
    } else {
      (player.asking == Asking::Nothing ? player.heard_before_call : player.heard_during_call)
          .add(changes, std::chrono::steady_clock::now());
    }
  }

  // When what a player signalled is taken in without an answer at the latest; nothing when
  // nothing is kept.
  std::optional<Instant> heard_due(const Player& player) const {
    std::optional<Instant> first;
    for (const Heard* heard : {&player.heard_before_call, &player.heard_during_call}) {
      if (*heard && (!first || heard->since < *first)) first = heard->since;
    }
    if (!first) return std::nullopt;
    return *first + call_timeout;
  }

  // Takes all it signalled, in order, as what is known of it.
  void fold_heard(Player& player) {
    for (Heard* heard : {&player.heard_before_call, &player.heard_during_call}) {
      if (*heard) fold(player, *heard->changes);
      *heard = {};
    }
  }

  // Takes what a player signalled as what is known of it.
  void fold(Player& player, const PropertyChanges& changes) {
    if (!player.properties) player.properties.emplace();
    changes.apply_to(*player.properties);
    update_status(player);
    player.news = true;
    players_changed = true;
  }

  // The status its properties give; one that starts playing takes the place of that start as
  // heard.
  void update_status(Player& player) {
    auto status = player.properties ? to_status(player.properties->status) : MediaPlaybackStatus::Stopped;
    if (status == MediaPlaybackStatus::Playing && player.status != MediaPlaybackStatus::Playing) {
      player.became_playing = player.heard_playing ? player.heard_playing_from : player.call_order;
    }
    player.status = status;
  }

  std::chrono::milliseconds call_timeout;
  std::map<std::string, Player> players;  // by well-known name
  std::set<std::string> dirty_owners;     // unique names whose player is to be read
  bool players_changed = false;           // a player appeared, went, or changed by what it signalled
  // Counts the signals that said a player plays and the reads sent, in the order they came.
  uint64_t order = 0;

  std::string current;    // the attached player's name; empty: none
  bool switched = false;  // it is another player than the one last published
  // Since when another player than the current one is chosen, while the switch waits for first
  // reads.
  std::optional<Instant> switch_wanted_since;
  // What the attached session last reported, for the time of the last timeline change.
  std::optional<int64_t> last_position_us;
  std::optional<int64_t> last_length_us;
  std::optional<uint64_t> last_updated_unix_ms;
  // The decoded art of the last address, so that a seek does not decode it again.
  std::string art_key;
  std::optional<LoadedArt> art;
};

int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<WatchState*>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || name == nullptr) return 0;
  std::string_view n = name;
  if (!n.starts_with(kPlayerPrefix) || n.size() == kPlayerPrefix.size()) return 0;
  if (new_owner == nullptr || *new_owner == '\0') {
    state.players.erase(std::string(n));
  } else {
    state.add_player(std::string(n), new_owner);
  }
  state.players_changed = true;
  return 0;
}

// What a player signals is kept, whether it answers or not. One that answers is read again on any
// signal; one given up waits out its pause whatever it sends.
int on_player_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<WatchState*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr) return 0;
  const auto changes = read_signal(m);
  for (auto& [name, player] : state.players) {
    if (player.owner != sender) continue;
    // An answer that came before the signal is taken up first: the signal is later news.
    if (player.reply) state.take_up_reply(player);
    if (changes) state.hear(player, *changes);
    if (!player.ask_again.failing()) {
      state.dirty_owners.insert(player.owner);
    } else if (player.asking != Asking::Nothing) {
      // Asked again: an answer is read again after, as for any player.
      player.read_again = true;
    }
  }
  return 0;
}

class Watch {
 public:
  Watch(sd_bus* bus, Waiter& waiter, MediaService& service, std::chrono::milliseconds call_timeout)
      : bus_(bus),
        waiter_(waiter),
        service_(service),
        call_timeout_usec_(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(call_timeout).count())),
        state_(call_timeout) {}

  // Asks for the signals the watcher follows. The requests go out with the connection's
  // hand-shake and are answered before anything asked after them; one the bus refuses closes the
  // connection.
  common::Status subscribe() {
    const char* rules[] = {
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0namespace='org.mpris.MediaPlayer2'",
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path='/org/mpris/MediaPlayer2'",
        "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked',path='/org/mpris/MediaPlayer2'",
    };
    sd_bus_message_handler_t handlers[] = {on_name_owner_changed, on_player_signal, on_player_signal};
    for (size_t i = 0; i < 3; ++i) {
      if (int r = sd_bus_add_match_async(bus_, nullptr, rules[i], handlers[i], nullptr, &state_); r < 0) {
        return common::fail(std::strerror(-r));
      }
    }
    return {};
  }

  // The players on the bus now.
  common::Status list_players() {
    auto reply = call_bus(bus_, waiter_, "ListNames");
    if (!reply) return common::fail(reply.error());
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply->get(), &names) < 0 || names == nullptr) {
      return common::fail("malformed name list");
    }
    std::vector<std::string> players;
    for (char** item = names; *item != nullptr; ++item) {
      std::string_view n = *item;
      if (n.starts_with(kPlayerPrefix) && n.size() > kPlayerPrefix.size()) players.emplace_back(n);
      std::free(*item);
    }
    std::free(names);
    for (const auto& name : players) {
      auto owner_reply = call_bus(bus_, waiter_, "GetNameOwner", {name.c_str()});
      if (waiter_.stopped()) return common::fail("stopped");
      const char* owner = nullptr;
      if (owner_reply && sd_bus_message_read(owner_reply->get(), "s", &owner) >= 0 && owner != nullptr) {
        state_.add_player(name, owner);
      }
    }
    state_.players_changed = true;
    return {};
  }

  // Whether a change or a reply came that no call of settle() has taken up yet.
  bool has_changes() const {
    return !state_.dirty_owners.empty() || state_.players_changed ||
           std::any_of(state_.players.begin(), state_.players.end(),
                       [](const auto& entry) { return entry.second.reply != nullptr; });
  }

  // Marks what is due: the players whose pause after an unanswered call is over, for settle() to
  // ask them again, and what settle() takes in or switches to without waiting longer. Gives when
  // the next of these is due; nothing while none is pending.
  std::optional<Instant> timers_due() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<Instant> next;
    auto pending = [&](std::optional<Instant> due) {
      if (!due) return false;
      if (*due <= now) return true;
      if (!next || *due < *next) next = due;
      return false;
    };
    for (auto& [name, player] : state_.players) {
      if (pending(player.ask_again_at)) {
        player.ask_again_at.reset();
        state_.dirty_owners.insert(player.owner);
      }
      if (pending(state_.heard_due(player))) state_.players_changed = true;
    }
    if (state_.switch_wanted_since && pending(*state_.switch_wanted_since + state_.call_timeout)) {
      state_.players_changed = true;
    }
    return next;
  }

  // Takes up the replies that came, re-chooses the current player and publishes its session when
  // it changed or reported a change, then sends the reads that the changes call for. Nothing here
  // waits: the calls are out side by side, so a player slow to answer holds up no other.
  void settle() {
    for (auto& [name, player] : state_.players) {
      if (player.reply) state_.take_up_reply(player);
    }
    // What was signalled a bound ago is taken in, whatever call is out.
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, player] : state_.players) {
      if (auto due = state_.heard_due(player); !due || *due > now) continue;
      state_.fold_heard(player);
      player.heard_overdue = player.asking != Asking::Nothing;
    }
    state_.players_changed = false;
    publish_current(now);
    const auto dirty = std::exchange(state_.dirty_owners, {});
    for (auto& [name, player] : state_.players) {
      if (dirty.count(player.owner)) read(name, player);
    }
  }

 private:
  // Sends a call to a player; a call that cannot be sent is one left unanswered.
  void ask(const std::string& name, Player& player, Asking what) {
    auto call = what == Asking::Properties
                    ? call_player(bus_, call_timeout_usec_, name, "GetAll", {kPlayerInterface}, &player.reply)
                    : call_player(bus_, call_timeout_usec_, name, "Get", {"org.mpris.MediaPlayer2", "DesktopEntry"},
                                  &player.reply);
    if (what == Asking::Properties) player.call_order = ++state_.order;
    if (!call) {
      state_.no_answer(player);
      return;
    }
    player.call = std::move(*call);
    player.asking = what;
  }

  // Reads a player's properties: at once, after the reply to the call out to it, or, given up,
  // once its pause is over.
  void read(const std::string& name, Player& player) {
    if (player.asking != Asking::Nothing) {
      player.read_again = true;
    } else if (!player.ask_again_at) {
      ask(name, player, Asking::Properties);
    }
  }

  // Publishes the current player's session when it is another player than before or what is
  // known of it changed: once no call to it is out, or at once for what it signalled that was
  // taken in without an answer. Another player is taken once every player was read once, so that
  // one just come that plays is not reported after one that does not, or once the switch has
  // waited a bound for that, however many players come meanwhile.
  void publish_current(Instant now) {
    const std::string chosen = choose();
    if (chosen == state_.current) {
      state_.switch_wanted_since.reset();
    } else {
      if (!state_.switch_wanted_since) state_.switch_wanted_since = now;
      const bool read_all = std::all_of(state_.players.begin(), state_.players.end(),
                                        [](const auto& entry) { return entry.second.read_once; });
      if (read_all || now >= *state_.switch_wanted_since + state_.call_timeout) {
        state_.switch_wanted_since.reset();
        state_.current = chosen;
        state_.last_position_us.reset();
        state_.last_length_us.reset();
        state_.last_updated_unix_ms.reset();
        state_.switched = !chosen.empty();
        if (chosen.empty()) {
          service_.publish_changes(std::nullopt, nullptr);
          return;
        }
        // Read afresh unless it just answered; one given up goes on as last known.
        Player& player = state_.players.at(chosen);
        if (!player.desktop_entry_due && !player.ask_again.failing() && player.asking == Asking::Nothing) {
          ask(chosen, player, Asking::Properties);
        }
      }
    }
    for (auto& [name, player] : state_.players) {
      if (name == state_.current) continue;
      player.news = false;
      player.desktop_entry_due = false;
      player.heard_overdue = false;
    }
    // One that went has its going pending, which chooses again.
    auto found = state_.players.find(state_.current);
    if (found == state_.players.end()) return;
    auto& [name, player] = *found;
    if (player.asking == Asking::Nothing && std::exchange(player.desktop_entry_due, false)) {
      ask(name, player, Asking::DesktopEntry);
    }
    if (player.asking != Asking::Nothing && !player.heard_overdue) return;
    if (!state_.switched && !player.news) return;
    player.news = false;
    player.heard_overdue = false;
    publish(player, std::exchange(state_.switched, false));
  }

  // The player whose start of playing was heard last, else the first by name.
  std::string choose() const {
    const std::string* best = nullptr;
    uint64_t order = 0;
    for (const auto& [name, player] : state_.players) {
      if (player.became_playing > order) {
        order = player.became_playing;
        best = &name;
      }
    }
    if (best != nullptr) return *best;
    return state_.players.empty() ? std::string() : state_.players.begin()->first;
  }

  // The current player's session as last known.
  void publish(const Player& player, bool switched) {
    const auto& properties = player.properties;
    MediaSnapshot snapshot;
    snapshot.source_app_id = player.desktop_entry ? player.desktop_entry : state_.current.substr(kPlayerPrefix.size());
    std::shared_ptr<const AlbumArt> art;
    if (properties) {
      const auto& metadata = properties->metadata;
      snapshot.title = metadata.title ? clean_text(*metadata.title) : std::nullopt;
      snapshot.artist = metadata.artist ? clean_text(*metadata.artist) : std::nullopt;
      snapshot.album_title = metadata.album ? clean_text(*metadata.album) : std::nullopt;
      snapshot.album_artist = metadata.album_artist ? clean_text(*metadata.album_artist) : std::nullopt;
      snapshot.playback_status = to_status(properties->status);

      auto& timeline = snapshot.timeline;
      timeline.start_time_ms = 0;
      if (metadata.length_us && *metadata.length_us >= 0) {
        timeline.end_time_ms = static_cast<uint64_t>(*metadata.length_us) / 1000;
        timeline.duration_ms = timeline.end_time_ms;
      }
      if (properties->position_us && *properties->position_us >= 0) {
        timeline.position_ms = static_cast<uint64_t>(*properties->position_us) / 1000;
      }
      if (!state_.last_updated_unix_ms || properties->position_us != state_.last_position_us ||
          metadata.length_us != state_.last_length_us) {
        state_.last_updated_unix_ms = unix_ms_now();
        state_.last_position_us = properties->position_us;
        state_.last_length_us = metadata.length_us;
      }
      timeline.last_updated_unix_ms = state_.last_updated_unix_ms;
      snapshot.duration_ms = timeline.duration_ms;
      snapshot.position_ms = timeline.position_ms;

      if (metadata.art_url) {
        std::string key = art_key(*metadata.art_url);
        if (key != state_.art_key) {
          state_.art_key = key;
          state_.art = load_album_art(*metadata.art_url);
        }
      } else {
        state_.art_key.clear();
        state_.art.reset();
      }
      if (state_.art) {
        art = state_.art->art;
        snapshot.artwork_hash = state_.art->hash;
        snapshot.has_artwork = true;
      }
    }
    service_.publish_changes(std::move(snapshot), std::move(art), switched);
  }

  // The art address with the file's size and change time, so a rewritten file is read again.
  static std::string art_key(const std::string& url) {
    std::string key = url;
    if (auto path = file_url_path(url)) {
      std::error_code ec;
      auto size = std::filesystem::file_size(*path, ec);
      auto time = std::filesystem::last_write_time(*path, ec);
      if (!ec) key += "|" + std::to_string(size) + "|" + std::to_string(time.time_since_epoch().count());
    }
    return key;
  }

  sd_bus* bus_;
  Waiter& waiter_;
  MediaService& service_;
  uint64_t call_timeout_usec_;
  WatchState state_;
};

using Bus = std::unique_ptr<sd_bus, BusDeleter>;

common::Result<Bus> connect(const std::string& bus_address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (bus_address.empty()) {
    r = sd_bus_open_user(&raw);
  } else if ((r = sd_bus_new(&raw)) >= 0) {
    if ((r = sd_bus_set_address(raw, bus_address.c_str())) >= 0 && (r = sd_bus_set_bus_client(raw, 1)) >= 0) {
      r = sd_bus_start(raw);
    }
  }
  Bus bus(raw);
  if (r < 0) return common::fail(std::strerror(-r));
  return bus;
}

// Follows the players on `bus` until the watcher is asked to stop (success) or the connection is
// lost (its error).
common::Status follow(sd_bus* bus, Watch& watch, Waiter& waiter) {
  for (;;) {
    int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return common::fail(std::strerror(-processed));
    if (processed > 0) continue;
    // What sd_bus_process took off the socket waits in the watch, and a call that times out gets
    // its reply from a sd_bus_process that says it did nothing: the watcher waits only once the
    // bus has nothing left and nothing is marked.
    const auto next_due = watch.timers_due();
    if (watch.has_changes()) {
      watch.settle();
      continue;
    }
    if (!waiter.wait(bus, next_due)) return {};
  }
}

}  // namespace

MediaWatcher::MediaWatcher(MediaService& service, std::string bus_address, common::PollFunction poll,
                           std::chrono::milliseconds call_timeout)
    : service_(service), poll_(poll ? std::move(poll) : common::PollFunction(::poll)), call_timeout_(call_timeout) {
  thread_ = std::jthread([this, address = std::move(bus_address)](std::stop_token stop) { run(address, stop); });
}

MediaWatcher::~MediaWatcher() {
  thread_.request_stop();
  stop_.signal();
  if (thread_.joinable()) thread_.join();
}

void MediaWatcher::run(const std::string& bus_address, std::stop_token stop) {
  common::set_thread_name("media-watcher");
  if (stop_.read_fd() < 0) {
    logger::error(kLogTarget, "[media] Watcher thread failed to initialize", {{"err", "no wake-up pipe"}});
    return;
  }
  Waiter waiter(poll_, stop_.read_fd(), stop);
  common::Backoff retries(kFirstReconnectDelay, kMaxReconnectDelay);
  for (;;) {
    std::string error;
    if (auto bus = connect(bus_address); !bus) {
      error = bus.error();
    } else {
      Watch watch(bus->get(), waiter, service_, call_timeout_);
      auto ready = watch.subscribe();
      if (ready) ready = watch.list_players();
      if (waiter.stopped()) return;
      if (!ready) {
        error = ready.error();
      } else {
        if (retries.succeeded()) logger::info(kLogTarget, "[media] Session bus available again");
        auto followed = follow(bus->get(), watch, waiter);
        if (followed) return;  // asked to stop
        logger::warn(kLogTarget, "[media] Session bus connection lost", {{"err", followed.error()}});
        // The players went with their bus: no session until one shows up on the next.
        service_.publish_changes(std::nullopt, nullptr);
      }
    }
    // A lost connection began its outage with its own line; a failed attempt logs only when it
    // begins one (the bus was missing at start).
    auto failure = retries.failed();
    if (!error.empty()) {
      if (failure.began_outage) {
        logger::warn(kLogTarget, "[media] Session bus not available yet; waiting for it", {{"err", error}});
      } else {
        logger::debug(kLogTarget, "[media] Session bus still unavailable", {{"err", error}});
      }
    }
    if (!pause(failure.delay, stop)) return;
  }
}

}  // namespace resource::media
