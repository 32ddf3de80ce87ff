#include "resource/media/snapshot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "resource/screen/grid.h"

namespace resource::media {
namespace {

nlohmann::json optional_json(const std::optional<uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json optional_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Rounds halves away from zero and saturates, at least 1.
uint32_t scaled_side(float scale, uint32_t side) {
  float v = std::round(scale * static_cast<float>(side));
  if (!(v >= 1.0f)) return 1;
  if (v >= static_cast<float>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

const char* to_string(MediaPlaybackStatus status) {
  switch (status) {
    case MediaPlaybackStatus::Playing: return "playing";
    case MediaPlaybackStatus::Paused: return "paused";
    case MediaPlaybackStatus::Stopped: break;
  }
  return "stopped";
}

nlohmann::json MediaSnapshot::to_value() const {
  nlohmann::json value = {
      {"title", optional_json(title)},
      {"artist", optional_json(artist)},
      {"album_title", optional_json(album_title)},
      {"album_artist", optional_json(album_artist)},
      {"source_app_id", optional_json(source_app_id)},
      {"playback_status", to_string(playback_status)},
      {"duration_ms", optional_json(duration_ms)},
      {"position_ms", optional_json(position_ms)},
      {"has_artwork", has_artwork},
      {"timeline",
       {{"start_time_ms", optional_json(timeline.start_time_ms)},
        {"end_time_ms", optional_json(timeline.end_time_ms)},
        {"min_seek_time_ms", optional_json(timeline.min_seek_time_ms)},
        {"max_seek_time_ms", optional_json(timeline.max_seek_time_ms)},
        {"position_ms", optional_json(timeline.position_ms)},
        {"duration_ms", optional_json(timeline.duration_ms)},
        {"last_updated_unix_ms", optional_json(timeline.last_updated_unix_ms)}}},
  };
  if (artwork) {
    value["artwork"] = {{"width", artwork->width}, {"height", artwork->height}, {"pixels", artwork->pixels}};
  }
  return value;
}

std::optional<MediaArtwork> scale_artwork(const AlbumArt& art, std::optional<uint32_t> max_side) {
  if (art.width == 0 || art.height == 0 || art.bgra.empty()) return std::nullopt;
  const float limit = static_cast<float>(max_side ? std::max(*max_side, 1u) : 192u);
  const float scale = std::min(limit / static_cast<float>(std::max(art.width, art.height)), 1.0f);
  MediaArtwork out;
  out.width = scaled_side(scale, art.width);
  out.height = scaled_side(scale, art.height);
  resource::screen::BgraView view{art.bgra.data(), art.bgra.size(), art.width, art.height,
                                  art.stride != 0 ? art.stride : static_cast<size_t>(art.width) * 4};
  resource::screen::sample_grid(view, out.width, out.height, out.pixels);
  return out;
}

}  // namespace resource::media
