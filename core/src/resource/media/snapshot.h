#pragma once
// The now-playing record of the current media session, its JSON form, and the scaled artwork
// handed to extensions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "resource/media/album_art.h"

namespace resource::media {

// Milliseconds; last_updated_unix_ms since 1970-01-01 UTC.
struct MediaTimeline {
  std::optional<uint64_t> start_time_ms;
  std::optional<uint64_t> end_time_ms;
  std::optional<uint64_t> min_seek_time_ms;
  std::optional<uint64_t> max_seek_time_ms;
  std::optional<uint64_t> position_ms;
  std::optional<uint64_t> duration_ms;
  std::optional<uint64_t> last_updated_unix_ms;
  bool operator==(const MediaTimeline&) const = default;
};

enum class MediaPlaybackStatus { Playing = 0, Paused = 1, Stopped = 2 };

// Packed 0xRRGGBB values, row by row.
struct MediaArtwork {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

struct MediaSnapshot {
  std::optional<uint64_t> duration_ms;
  std::optional<uint64_t> position_ms;
  // For change detection only; never serialised.
  std::optional<uint64_t> artwork_hash;
  MediaTimeline timeline;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album_title;
  std::optional<std::string> album_artist;
  std::optional<std::string> source_app_id;
  // Only in the result of MediaService::current_media_value.
  std::optional<MediaArtwork> artwork;
  bool has_artwork = false;
  MediaPlaybackStatus playback_status = MediaPlaybackStatus::Stopped;

  nlohmann::json to_value() const;
};

const char* to_string(MediaPlaybackStatus status);

// The artwork scaled so that its longer side is at most `max_side` (192 when not given; never
// enlarged), each cell taking the nearest source pixel. Nothing for an empty picture.
std::optional<MediaArtwork> scale_artwork(const AlbumArt& art, std::optional<uint32_t> max_side);

}  // namespace resource::media
