#pragma once
// The media watcher: follows the MPRIS players on the session bus and hands the current
// player's session to the media service.

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "common/fd.h"
#include "common/poll.h"

namespace resource::media {

class MediaService;

// The thread "media-watcher". Without a bus at start it logs once that it waits for one; a bus that
// is missing or lost is connected to again with growing pauses, and while it is gone there is no
// session. The current player is the one whose start of playing was heard last: only a change from
// not playing to playing is a start, a signal's counting when it comes, one that only an answer
// shows from when that read was sent, so the order of the answers does not decide. Only a player
// whose status was heard, by an answer or a signal, and whose desktop entry was answered (asked
// beside its first read) may be current: none is published with a status it never said nor in a
// state it never had, its application is that of its first report for as long as it stays on the
// bus, and without such a player there is no session. An answer never takes back what a signal heard after
// its read was sent said of a property, and is taken in with
// what such a signal said: what is published of a player never goes back to a value that a signal
// had replaced nor mixes an older answer with what was known before, and an answer saying that a
// player still plays is no start. An answer that is an error tells nothing: the player is taken as
// one that did not answer. The players are asked side by side: a player that does not answer a call
// within `call_timeout` is given up for now, and a switch to another player waits for players not
// yet read (they may be playing) no longer than that in all, however many come meanwhile, and then
// publishes what that player answered while it waited without asking it again. What was known of a
// player holds, and it is asked again after a pause that grows while it stays silent, however often
// it signals. What a player signals is kept whether it answers or not: taken in when its call goes
// unanswered, at once while it waits out its pause, and at the latest `call_timeout` after the
// signal. No wait on the bus outlasts a stop, so a bus that accepts but never answers holds up no
// shutdown. The rules for one player are those of PlayerState; the watcher carries the bus's
// messages to it and chooses and publishes.
class MediaWatcher {
 public:
  MediaWatcher(MediaService& service, std::string bus_address, common::PollFunction poll,
               std::chrono::milliseconds call_timeout);
  ~MediaWatcher();
  MediaWatcher(const MediaWatcher&) = delete;
  MediaWatcher& operator=(const MediaWatcher&) = delete;

 private:
  void run(const std::string& bus_address, std::stop_token stop);

  MediaService& service_;
  common::PollFunction poll_;
  std::chrono::milliseconds call_timeout_;
  common::WakePipe stop_;  // wakes the thread from its wait on the bus
  std::jthread thread_;
};

}  // namespace resource::media
