#pragma once
// What the media watcher knows of one player, and how each event changes it: a signal heard from
// the player, a call sent to it, the call's answer or its silence, and the time that passes. Nothing
// here touches the bus or reads a clock: the watcher hands in each event with the time and with
// its place in the order of all it heard and sent, so that a test can drive it step by step.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/backoff.h"
#include "resource/media/snapshot.h"

namespace resource::media {

using Instant = std::chrono::steady_clock::time_point;

// Where a signal heard or a read sent falls among all that the watcher heard and sent, across its
// players, counted from 1; 0: never.
using Order = uint64_t;

// What a player's Metadata says.
struct Metadata {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<int64_t> length_us;
  std::optional<std::string> art_url;
  bool operator==(const Metadata&) const = default;
};

// The properties of a player that the watcher follows, each sent whole.
enum class Property { Status, Position, Metadata };
inline constexpr std::array<Property, 3> kProperties = {Property::Status, Property::Position, Property::Metadata};

struct PlayerProperties {
  std::optional<std::string> status;  // PlaybackStatus as the player sent it
  std::optional<int64_t> position_us;
  Metadata metadata;

  MediaPlaybackStatus playback_status() const;
  bool same(Property property, const PlayerProperties& other) const;
  void take(Property property, const PlayerProperties& from);
};

// Properties as a player sends them (all of them in an answer to GetAll, the changed ones in a
// signal): their values, and which of them it sent.
struct PropertyChanges {
  PlayerProperties values;
  std::array<bool, kProperties.size()> sent{};

  bool has(Property property) const { return sent[static_cast<size_t>(property)]; }
  void mark(Property property) { sent[static_cast<size_t>(property)] = true; }
};

// A call out to a player: a read of its properties or of its desktop entry. One of each may be out
// at a time, side by side.
enum class Call { Properties, DesktopEntry };

namespace player_event {
// A signal of the player (a PropertiesChanged of its player interface, or a Seeked), at its place
// in the order. One that says nothing the watcher follows still calls for a read.
struct Signalled {
  PropertyChanges changes;
  Order order = 0;
};
// A call went out to it: a read of its properties, at its place in the order, or of its desktop
// entry.
struct Sent {
  Call call = Call::Properties;
  Order order = 0;
};
// The answer to the read out: its properties; nothing for an error or an unreadable answer.
struct PropertiesAnswered {
  std::optional<PlayerProperties> properties;
};
struct DesktopEntryAnswered {
  std::optional<std::string> entry;
  // An error answer that tells nothing of the entry: an entry known already stays.
  bool error = false;
};
// The call out got no answer within the bound, or could not be sent.
struct Unanswered {
  Call call = Call::Properties;
};
// Only the time moved: what is due by it is done.
struct TimePassed {};
}  // namespace player_event

using PlayerEvent =
    std::variant<player_event::Signalled, player_event::Sent, player_event::PropertiesAnswered,
                 player_event::DesktopEntryAnswered, player_event::Unanswered, player_event::TimePassed>;

// What one event did.
struct PlayerStep {
  bool news = false;     // what is known of it was taken in anew: published while it is current
  bool started = false;  // it started playing: became_playing() moved
};

// The rules, each kept by step():
// - What it signals is kept until an answer comes (the answer to a read sent before the signal
//   takes it in with its own values, one sent after covers it), its call goes unanswered, or a
//   bound after the first of it; while it is given up and no call is out, at once.
// - An answer gives each property unless a signal heard after its read was sent gave it: that later
//   word is taken instead. What is known after an answer is thus the player's state as of the last
//   word heard, and never goes back to a value that a signal heard had already replaced, whatever
//   order the answers come in.
// - An answer that is an error or cannot be read tells nothing: it is taken as a call left
//   unanswered, and what is known and where its playing started stay.
// - Only a change of the latest word from not playing to playing is a start, placed where that
//   word falls in the order: a signal's when it was heard, an answer's when its read was sent. The
//   start counts once what is known says it plays.
// - A call left unanswered gives it up: it is asked again after a pause, the bound at first and
//   twice as long each time it stays silent, up to 30 s, whatever it signals meanwhile.
// - It is asked for its desktop entry, its application, with its first read, side by side, so that
//   its first report waits for one read's time, not two. When that read ends without an answer it is
//   asked again as soon as something is known of it, after the pause as any call. That answer tells
//   nothing of its reads and leaves their pause as it is; the two reads of a newcomer left
//   unanswered together are one failure, not two.
// - Its application is fixed by its first report: what later reads of its desktop entry would
//   answer (an error, no entry, another name) changes nothing, so it is not asked again. Another
//   player under the same name is another PlayerState.
// - Only a player whose status it said, by an answer or a signal, may be current: one known by a
//   seek or a position alone has no status to publish.
class PlayerState {
 public:
  // `call_timeout`: the bound on an answer, which is also the longest that a signal waits for
  // one and the first pause of a player given up.
  explicit PlayerState(std::chrono::milliseconds call_timeout);

  PlayerStep step(const PlayerEvent& event, Instant now);

  // What is known of it: nothing before anything was heard of it.
  const std::optional<PlayerProperties>& known() const { return known_; }
  const std::optional<std::string>& desktop_entry() const { return desktop_entry_; }
  // Where its last start of playing falls in the order; 0: never.
  Order became_playing() const { return became_playing_; }
  // Its first read is over, answered or not; until then it may be playing unbeknown.
  bool read_once() const { return read_once_; }
  // Its status is known, from an answer or a signal, and its application from an answer to the read
  // of its desktop entry: only then may it be current and published.
  bool can_be_current() const { return known_ && known_->status && app_id_read_; }
  // Its first read is over and, once something is known of it, so is the first read of its desktop
  // entry: until then it may be playing unbeknown, or about to be one that can be current.
  bool introduced() const { return read_once_ && (!known_ || desktop_entry_tried_); }
  bool call_out(Call call) const { return call == Call::Properties ? read_out_ : entry_out_; }
  // A read of its properties is to be sent now.
  bool read_due() const;
  // Its desktop entry is to be asked for now: with its first read, or, when that read of its entry
  // went unanswered, once something is known of it; never once it was first published.
  bool desktop_entry_due() const;
  // Just made current: to be read afresh now, unless it answered since it was chosen or is given
  // up.
  bool fresh_read_due() const;
  // When a TimePassed next has something to do; nothing while nothing waits for the time.
  std::optional<Instant> next_due() const;

  // As the current player: whether it is to be published now, when it is `switched` to or what
  // is known of it changed: once no call to it is out, or at once for what it signalled that was
  // taken in without an answer. Clears what it tells; the first time it tells, its application is
  // fixed.
  bool take_news(bool switched);
  // As neither the current player nor the one chosen to be: what is news of it goes, and so does
  // the freshness of its answer once it could have been chosen.
  void drop_news();

 private:
  // The latest value that a signal gave of a property, where that signal falls in the order, and
  // whether it waits to be taken in, since the first signal that it waits with.
  struct Word {
    Order order = 0;
    bool pending = false;
    Instant since{};
  };

  void signalled(const player_event::Signalled& event, Instant now, PlayerStep& out);
  void sent(const player_event::Sent& event);
  void answered(const std::optional<PlayerProperties>& answer, Instant now, PlayerStep& out);
  void desktop_entry_answered(const player_event::DesktopEntryAnswered& answer, PlayerStep& out);
  void unanswered(Call call, Instant now, PlayerStep& out);
  bool any_call_out() const { return read_out_ || entry_out_; }
  void time_passed(Instant now, PlayerStep& out);
  void answer_came();
  // The latest word of its status, at `order`.
  void hear_status(const std::optional<std::string>& status, Order order);
  // Takes all it signalled that waits into what is known.
  void take_in_signalled(PlayerStep& out);
  // Places a start that what is known now shows.
  void place_start(PlayerStep& out);
  std::optional<Instant> signalled_due() const;
  Word& word(Property property) { return words_[static_cast<size_t>(property)]; }

  std::chrono::milliseconds call_timeout_;
  std::optional<PlayerProperties> known_;
  std::optional<std::string> desktop_entry_;

  PlayerProperties signalled_;
  std::array<Word, kProperties.size()> words_{};

  // Whether the latest word of its status, a signal or an answer, says it plays, and where the
  // start of that playing falls in the order.
  bool heard_playing_ = false;
  Order heard_start_ = 0;
  Order became_playing_ = 0;

  bool read_out_ = false;
  bool entry_out_ = false;
  Order read_sent_ = 0;      // where the last read was sent
  bool read_wanted_ = true;  // a read is to be sent once no call is out and no pause waited out
  bool read_once_ = false;
  // Failing while it is given up: from a call it left unanswered to one it answers.
  common::Backoff ask_again_;
  // While it waits out its pause: when it is asked again.
  std::optional<Instant> ask_again_at_;

  bool news_ = false;
  bool answered_unpublished_ = false;  // it answered since it was last published or dropped
  bool app_id_read_ = false;           // a read of its desktop entry was answered
  bool desktop_entry_tried_ = false;   // a read of its desktop entry ended, answered or not
  bool app_fixed_ = false;             // it was published: its application stays
  bool taken_in_overdue_ = false;      // what it signalled was taken in while a call was out
};

}  // namespace resource::media
