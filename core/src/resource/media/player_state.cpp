#include "resource/media/player_state.h"

#include <algorithm>

namespace resource::media {
namespace {

// The longest pause before a player given up is asked again.
constexpr std::chrono::milliseconds kMaxAskAgainPause{30'000};

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

bool plays(const std::optional<std::string>& status) { return status == "Playing"; }

}  // namespace

MediaPlaybackStatus PlayerProperties::playback_status() const {
  if (plays(status)) return MediaPlaybackStatus::Playing;
  if (status == "Paused") return MediaPlaybackStatus::Paused;
  return MediaPlaybackStatus::Stopped;
}

bool PlayerProperties::same(Property property, const PlayerProperties& other) const {
  switch (property) {
    case Property::Status: return status == other.status;
    case Property::Position: return position_us == other.position_us;
    case Property::Metadata: break;
  }
  return metadata == other.metadata;
}

void PlayerProperties::take(Property property, const PlayerProperties& from) {
  switch (property) {
    case Property::Status: status = from.status; return;
    case Property::Position: position_us = from.position_us; return;
    case Property::Metadata: metadata = from.metadata; return;
  }
}

PlayerState::PlayerState(std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout), ask_again_(call_timeout, kMaxAskAgainPause) {}

PlayerStep PlayerState::step(const PlayerEvent& event, Instant now) {
  PlayerStep out;
  std::visit(Overloaded{
                 [&](const player_event::Signalled& e) { signalled(e, now, out); },
                 [&](const player_event::Sent& e) { sent(e); },
                 [&](const player_event::PropertiesAnswered& e) { answered(e.properties, now, out); },
                 [&](const player_event::DesktopEntryAnswered& e) { desktop_entry_answered(e, out); },
                 [&](const player_event::Unanswered& e) { unanswered(e.call, now, out); },
                 [&](const player_event::TimePassed&) { time_passed(now, out); },
             },
             event);
  place_start(out);
  return out;
}

// Kept until an answer covers it; one that answers is read again, one given up waits out its pause
// and, while no call is out, takes it in at once.
void PlayerState::signalled(const player_event::Signalled& event, Instant now, PlayerStep& out) {
  for (Property property : kProperties) {
    if (!event.changes.has(property)) continue;
    signalled_.take(property, event.changes.values);
    Word& w = word(property);
    if (!w.pending) w.since = now;
    w.pending = true;
    w.order = event.order;
    if (property == Property::Status) hear_status(event.changes.values.status, event.order);
  }
  if (ask_again_.failing() && !any_call_out()) {
    take_in_signalled(out);
  } else {
    read_wanted_ = true;
  }
}

void PlayerState::sent(const player_event::Sent& event) {
  if (event.call == Call::Properties) {
    read_out_ = true;
    read_sent_ = event.order;
    read_wanted_ = false;
  } else {
    entry_out_ = true;
  }
}

// An answer is read when its call reaches the player: what was signalled before the read it covers,
// but a signal heard after the read was sent is later word, which stands against the answer and is
// taken in with it. So what is known after an answer is the player's state as of the last word
// heard, never a mix of an older answer's values and what was known before. An error or an
// unreadable answer says nothing of the player: it is no news, and the player is given up as one
// that did not answer.
void PlayerState::answered(const std::optional<PlayerProperties>& answer, Instant now, PlayerStep& out) {
  if (!answer) {
    unanswered(Call::Properties, now, out);
    return;
  }
  read_out_ = false;
  answer_came();
  if (!known_) known_.emplace();
  for (Property property : kProperties) {
    Word& w = word(property);
    if (w.order > read_sent_) {
      if (w.pending) known_->take(property, signalled_);
    } else {
      known_->take(property, *answer);
      if (property == Property::Status) hear_status(answer->status, read_sent_);
    }
    w.pending = false;
  }
  out.news = news_ = true;
  answered_unpublished_ = true;
}

// It may have been asked while it waits out a pause: what it signalled meanwhile is taken in now, as
// while no call is out.
void PlayerState::desktop_entry_answered(const player_event::DesktopEntryAnswered& answer, PlayerStep& out) {
  entry_out_ = false;
  // A player is one application from its first report on: nothing answered after it changes that,
  // and an error tells nothing of an entry known.
  if (!app_fixed_ && (!answer.error || !app_id_read_)) desktop_entry_ = answer.entry;
  app_id_read_ = true;
  desktop_entry_tried_ = true;
  if (ask_again_.failing() && !read_out_) take_in_signalled(out);
}

// A newcomer's two reads go out together and, when it hangs, go unanswered together: that is one
// failure, so the second one that ends while the pause of the first still runs leaves it as it is.
void PlayerState::unanswered(Call call, Instant now, PlayerStep& out) {
  if (call == Call::DesktopEntry) {
    entry_out_ = false;
    desktop_entry_tried_ = true;
  } else {
    read_out_ = false;
    read_once_ = true;
  }
  if (!ask_again_at_ || *ask_again_at_ <= now) ask_again_at_ = now + ask_again_.failed().delay;
  read_wanted_ = false;
  take_in_signalled(out);
}

void PlayerState::time_passed(Instant now, PlayerStep& out) {
  if (ask_again_at_ && *ask_again_at_ <= now) {
    ask_again_at_.reset();
    read_wanted_ = true;
  }
  if (auto due = signalled_due(); due && *due <= now) {
    take_in_signalled(out);
    taken_in_overdue_ = any_call_out();
  }
}

void PlayerState::answer_came() {
  read_once_ = true;
  ask_again_.succeeded();
  ask_again_at_.reset();
}

void PlayerState::hear_status(const std::optional<std::string>& status, Order order) {
  const bool playing = plays(status);
  if (playing && !heard_playing_) heard_start_ = order;
  heard_playing_ = playing;
}

void PlayerState::take_in_signalled(PlayerStep& out) {
  for (Property property : kProperties) {
    Word& w = word(property);
    if (!w.pending) continue;
    if (!known_) known_.emplace();
    known_->take(property, signalled_);
    w.pending = false;
    out.news = news_ = true;
  }
}

void PlayerState::place_start(PlayerStep& out) {
  if (!known_ || !plays(known_->status) || !heard_playing_ || heard_start_ <= became_playing_) return;
  became_playing_ = heard_start_;
  out.started = true;
}

std::optional<Instant> PlayerState::signalled_due() const {
  std::optional<Instant> first;
  for (const Word& w : words_) {
    if (w.pending && (!first || w.since < *first)) first = w.since;
  }
  if (!first) return std::nullopt;
  return *first + call_timeout_;
}

bool PlayerState::read_due() const { return read_wanted_ && !read_out_ && !ask_again_at_; }

bool PlayerState::desktop_entry_due() const {
  if (entry_out_ || app_id_read_ || app_fixed_) return false;
  if (!desktop_entry_tried_) return known_ || !read_once_;
  return known_ && !ask_again_at_;
}

bool PlayerState::fresh_read_due() const { return !answered_unpublished_ && !ask_again_.failing() && !read_out_; }

std::optional<Instant> PlayerState::next_due() const {
  auto due = signalled_due();
  if (ask_again_at_ && (!due || *ask_again_at_ < *due)) due = ask_again_at_;
  return due;
}

bool PlayerState::take_news(bool switched) {
  if (any_call_out() && !taken_in_overdue_) return false;
  if (!switched && !news_) return false;
  app_fixed_ = true;
  news_ = false;
  taken_in_overdue_ = false;
  answered_unpublished_ = false;
  return true;
}

void PlayerState::drop_news() {
  news_ = false;
  // A newcomer that answered before its application came in is chosen with an answer still fresh:
  // it is not read again when its switch comes.
  if (can_be_current()) answered_unpublished_ = false;
  taken_in_overdue_ = false;
}

}  // namespace resource::media
