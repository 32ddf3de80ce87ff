#include "resource/media/service.h"

#include "events/event.h"
#include "resource/media/mpris.h"

namespace resource::media {
namespace {

bool texts_differ(const MediaSnapshot& a, const MediaSnapshot& b) {
  return a.title != b.title || a.artist != b.artist || a.album_title != b.album_title ||
         a.album_artist != b.album_artist || a.source_app_id != b.source_app_id || a.has_artwork != b.has_artwork ||
         a.artwork_hash != b.artwork_hash;
}

}  // namespace

MediaService::MediaService(MediaOptions options) {
  if (options.watch)
    watcher_ = std::make_unique<MediaWatcher>(*this, options.bus_address, options.poll, options.call_timeout);
}

MediaService::~MediaService() { watcher_.reset(); }

void MediaService::set_event_emitter(std::shared_ptr<events::EventEmitter> emitter) {
  std::lock_guard lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

std::shared_ptr<const AlbumArt> MediaService::album_art() const {
  std::lock_guard lock(state_mutex_);
  return album_art_;
}

std::shared_ptr<const MediaSnapshot> MediaService::current_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return snapshot_;
}

std::optional<MediaSnapshot> MediaService::current_media_value(std::optional<uint32_t> max_side) const {
  auto snapshot = current_snapshot();
  if (!snapshot) return std::nullopt;
  MediaSnapshot out = *snapshot;
  out.artwork.reset();
  out.has_artwork = false;
  if (auto art = album_art()) {
    if (auto scaled = scale_artwork(*art, max_side)) {
      out.artwork = std::move(*scaled);
      out.has_artwork = true;
    }
  }
  return out;
}

void MediaService::publish_changes(std::optional<MediaSnapshot> snapshot, std::shared_ptr<const AlbumArt> album_art,
                                   bool new_session) {
  std::shared_ptr<const MediaSnapshot> previous;
  std::shared_ptr<const MediaSnapshot> current;
  if (snapshot) current = std::make_shared<const MediaSnapshot>(std::move(*snapshot));
  {
    std::lock_guard lock(state_mutex_);
    previous = std::exchange(snapshot_, current);
    album_art_ = std::move(album_art);
  }
  if (!previous && !current) return;
  std::shared_ptr<events::EventEmitter> emitter;
  {
    std::lock_guard lock(emitter_mutex_);
    emitter = emitter_;
  }
  if (!emitter) return;

  bool changed = true, playback = true, timeline = true;
  if (previous && current && !new_session) {
    changed = texts_differ(*previous, *current);
    playback = previous->playback_status != current->playback_status;
    timeline = previous->timeline != current->timeline;
  }
  nlohmann::json payload = current ? current->to_value() : nlohmann::json();
  if (changed) emitter->emit("system.media.changed", payload);
  if (playback) emitter->emit("system.media.playback_changed", payload);
  if (timeline) emitter->emit("system.media.timeline_changed", payload);
}

}  // namespace resource::media
