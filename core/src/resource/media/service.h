#pragma once
// The media service: follows the desktop's current media player, keeps one snapshot of its
// session with the full-size album art, and emits "system.media.changed",
// "system.media.playback_changed" and "system.media.timeline_changed" when they change.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/poll.h"
#include "resource/media/album_art.h"
#include "resource/media/snapshot.h"

namespace events {
class EventEmitter;
}

namespace resource::media {

struct MediaOptions {
  // Whether to start the thread "media-watcher" that follows the players on the bus.
  bool watch = true;
  // The D-Bus address of the players' bus; empty uses the user's session bus.
  std::string bus_address{};
  // How the watcher waits on the bus; empty: poll().
  common::PollFunction poll{};
  // How long the watcher waits for a player's answer before it gives that player up for now.
  std::chrono::milliseconds call_timeout{2000};
};

class MediaWatcher;

class MediaService : public AlbumArtSource {
 public:
  explicit MediaService(MediaOptions options = {});
  // Stops and joins the watcher.
  ~MediaService() override;
  MediaService(const MediaService&) = delete;
  MediaService& operator=(const MediaService&) = delete;

  void set_event_emitter(std::shared_ptr<events::EventEmitter> emitter);

  // The full-size artwork of the current session; null without one.
  std::shared_ptr<const AlbumArt> album_art() const;
  std::shared_ptr<const AlbumArt> current_album_art() const override { return album_art(); }
  std::shared_ptr<const MediaSnapshot> current_snapshot() const;
  // The current session with its artwork scaled to at most `max_side` (192 when not given) on its
  // longer side; nothing without a session.
  std::optional<MediaSnapshot> current_media_value(std::optional<uint32_t> max_side = std::nullopt) const;

  // Replaces the session and its art and emits what changed (all three events when a session
  // appears or goes away, with payload null for the latter). `new_session`: the snapshot is of
  // another player than the last one, so all three events go out whatever compares equal (two
  // sessions read within one millisecond have equal timelines).
  void publish_changes(std::optional<MediaSnapshot> snapshot, std::shared_ptr<const AlbumArt> album_art,
                       bool new_session = false);

 private:
  mutable std::mutex state_mutex_;
  std::shared_ptr<const AlbumArt> album_art_;
  std::shared_ptr<const MediaSnapshot> snapshot_;

  mutable std::mutex emitter_mutex_;
  std::shared_ptr<events::EventEmitter> emitter_;

  // Last member: stopped and joined first, while the state it reports to lives.
  std::unique_ptr<MediaWatcher> watcher_;
};

}  // namespace resource::media
