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
#include <string>
#include <vector>

#include "common/backoff.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/thread_name.h"
#include "logger/log.h"
#include "resource/media/artwork.h"
#include "resource/media/mpris_message.h"
#include "resource/media/player_state.h"
#include "resource/media/selection.h"
#include "resource/media/service.h"

namespace resource::media {
namespace {

constexpr std::string_view kLogTarget = "core_lib::resource::media::linux";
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

uint64_t unix_ms_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A call out to a player. Its reply lands here (the map keeps the player in place) for settle(), or
// a signal of the player that comes after it, to take up. The call goes with the player: one that
// went or changed hands meanwhile takes no reply.
struct PendingCall {
  Message reply;
  Slot slot;
};

// A player on the bus: what is known of it, and the calls out to it, one of each kind.
struct Player {
  Player(std::string owner, std::chrono::milliseconds call_timeout) : owner(std::move(owner)), state(call_timeout) {}

  PendingCall& pending(Call call) { return call == Call::Properties ? read : entry; }
  bool has_reply() const { return read.reply || entry.reply; }

  std::string owner;  // unique bus name
  PlayerState state;
  PendingCall read;   // of its properties
  PendingCall entry;  // of its desktop entry
};

// The watcher's view of the bus, touched only by its thread (callbacks run inside
// sd_bus_process on that thread).
struct WatchState {
  explicit WatchState(std::chrono::milliseconds call_timeout) : call_timeout(call_timeout) {}

  // A player that appeared or changed hands, read at the next settle().
  void add_player(const std::string& name, const std::string& owner) {
    players.insert_or_assign(name, Player(owner, call_timeout));
    players_changed = true;
  }

  // Hands the replies that came to the player's state.
  static void take_up_replies(Player& player) {
    for (Call call : {Call::Properties, Call::DesktopEntry}) {
      PendingCall& pending = player.pending(call);
      if (!pending.reply) continue;
      const Message reply = std::move(pending.reply);
      pending.slot.reset();
      if (player.state.call_out(call)) {
        player.state.step(reply_event(call, reply.get()), std::chrono::steady_clock::now());
      }
    }
  }

  // What a reply to `call` says: its answer, or that none came within the bound.
  static PlayerEvent reply_event(Call call, sd_bus_message* reply) {
    if (call == Call::DesktopEntry) {
      auto answer = read_desktop_entry_answer(reply);
      if (!answer.answered) return player_event::Unanswered{call};
      return player_event::DesktopEntryAnswered{std::move(answer.value), answer.error};
    }
    auto answer = read_properties_answer(reply);
    if (!answer.answered) return player_event::Unanswered{call};
    return player_event::PropertiesAnswered{std::move(answer.value)};
  }

  std::chrono::milliseconds call_timeout;
  std::map<std::string, Player> players;  // by well-known name
  // A player appeared, went or signalled, or was given up: settle() is due.
  bool players_changed = false;
  // Counts the signals heard and the reads sent, in the order they came.
  Order order = 0;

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
  const auto change = read_owner_change(m);
  if (!change) return 0;
  if (change->new_owner.empty()) {
    state.players.erase(change->name);
  } else {
    state.add_player(change->name, change->new_owner);
  }
  state.players_changed = true;
  return 0;
}

// Every signal of a player is handed to its state, in the order heard.
int on_player_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<WatchState*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr) return 0;
  const auto changes = read_signal(m);
  for (auto& [name, player] : state.players) {
    if (player.owner != sender) continue;
    // An answer that came before the signal is taken up first: the signal is later news.
    state.take_up_replies(player);
    player.state.step(player_event::Signalled{changes.value_or(PropertyChanges{}), ++state.order},
                      std::chrono::steady_clock::now());
    state.players_changed = true;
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
    const auto players = read_player_names(reply->get());
    if (!players) return common::fail("malformed name list");
    for (const auto& name : *players) {
      auto owner_reply = call_bus(bus_, waiter_, "GetNameOwner", {name.c_str()});
      if (waiter_.stopped()) return common::fail("stopped");
      if (!owner_reply) continue;
      if (auto owner = read_name_owner(owner_reply->get())) state_.add_player(name, *owner);
    }
    state_.players_changed = true;
    return {};
  }

  // Whether a change or a reply came that no call of settle() has taken up yet.
  bool has_changes() const {
    return state_.players_changed || std::any_of(state_.players.begin(), state_.players.end(),
                                                 [](const auto& entry) { return entry.second.has_reply(); });
  }

  // Marks settle() due when a player has something due by the time (a pause over, signals to take
  // in without waiting longer) or a switch has waited long enough. Gives when the next of these is
  // due; nothing while none is pending.
  std::optional<Instant> timers_due() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<Instant> next;
    auto pending = [&](std::optional<Instant> due) {
      if (!due) return;
      if (*due <= now) {
        state_.players_changed = true;
      } else if (!next || *due < *next) {
        next = due;
      }
    };
    for (const auto& [name, player] : state_.players) pending(player.state.next_due());
    if (state_.switch_wanted_since) pending(*state_.switch_wanted_since + state_.call_timeout);
    return next;
  }

  // Takes up the replies that came and what is due by the time, re-chooses the current player and
  // publishes its session when it changed or reported a change, then sends the calls that are due:
  // a player's application first, beside its read, as it may not be current before it is known.
  // Nothing here waits: the calls are out side by side, so a player slow to answer holds up no
  // other, and a newcomer's first report waits for one read's time, not two.
  void settle() {
    for (auto& [name, player] : state_.players) state_.take_up_replies(player);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, player] : state_.players) player.state.step(player_event::TimePassed{}, now);
    state_.players_changed = false;
    publish_current(now);
    for (auto& [name, player] : state_.players) {
      if (player.state.desktop_entry_due()) ask(name, player, Call::DesktopEntry);
      if (player.state.read_due()) ask(name, player, Call::Properties);
    }
  }

 private:
  // Sends a call to a player; a call that cannot be sent is one left unanswered.
  void ask(const std::string& name, Player& player, Call what) {
    PendingCall& pending = player.pending(what);
    auto call = what == Call::Properties
                    ? call_player(bus_, call_timeout_usec_, name, "GetAll", {kPlayerInterface}, &pending.reply)
                    : call_player(bus_, call_timeout_usec_, name, "Get", {"org.mpris.MediaPlayer2", "DesktopEntry"},
                                  &pending.reply);
    const auto now = std::chrono::steady_clock::now();
    player.state.step(player_event::Sent{what, what == Call::Properties ? ++state_.order : 0}, now);
    if (!call) {
      player.state.step(player_event::Unanswered{what}, now);
      state_.players_changed = true;
      return;
    }
    pending.slot = std::move(*call);
  }

  // Publishes the current player's session when it is another player than before or what is
  // known of it changed (its state says when). Another player is taken once every player was read
  // once, so that one just come that plays is not reported after one that does not, or once the
  // switch has waited a bound for that, however many players come meanwhile. No player known is no
  // session, as no player at all.
  void publish_current(Instant now) {
    const std::string chosen =
        choose_current(state_.players, [](const Player& player) -> const PlayerState& { return player.state; });
    if (chosen == state_.current) {
      state_.switch_wanted_since.reset();
    } else {
      if (!state_.switch_wanted_since) state_.switch_wanted_since = now;
      const bool read_all = std::all_of(state_.players.begin(), state_.players.end(),
                                        [](const auto& entry) { return entry.second.state.introduced(); });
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
        Player& player = state_.players.at(chosen);
        if (player.state.fresh_read_due()) ask(chosen, player, Call::Properties);
      }
    }
    // The player that a switch waits for keeps what it answered meanwhile: it is published with the
    // switch as it answered, not read afresh, so its own slowness does not count twice.
    for (auto& [name, player] : state_.players) {
      if (name != state_.current && name != chosen) player.state.drop_news();
    }
    // One that went has its going pending, which chooses again; one whose name changed hands is
    // another player, published once it may be current.
    auto found = state_.players.find(state_.current);
    if (found == state_.players.end()) return;
    auto& [name, player] = *found;
    if (player.state.desktop_entry_due()) ask(name, player, Call::DesktopEntry);
    if (player.state.can_be_current() && player.state.take_news(state_.switched)) {
      publish(player, std::exchange(state_.switched, false));
    }
  }

  // The current player's session as last known.
  void publish(const Player& player, bool switched) {
    const auto& properties = player.state.known();
    MediaSnapshot snapshot;
    snapshot.source_app_id =
        player.state.desktop_entry() ? player.state.desktop_entry() : state_.current.substr(kPlayerPrefix.size());
    std::shared_ptr<const AlbumArt> art;
    if (properties) {
      const auto& metadata = properties->metadata;
      snapshot.title = metadata.title ? clean_text(*metadata.title) : std::nullopt;
      snapshot.artist = metadata.artist ? clean_text(*metadata.artist) : std::nullopt;
      snapshot.album_title = metadata.album ? clean_text(*metadata.album) : std::nullopt;
      snapshot.album_artist = metadata.album_artist ? clean_text(*metadata.album_artist) : std::nullopt;
      snapshot.playback_status = properties->playback_status();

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
