#pragma once
// Album art from a player's art address: local files only, decoded to 8-bit blue, green, red,
// alpha, with limits so that another program's file cannot exhaust Core's memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "resource/media/album_art.h"

namespace resource::media {

// Files larger than this, or pictures larger than kMaxArtSide on either side (checked before
// decoding), give no artwork.
constexpr size_t kMaxArtBytes = size_t{16} << 20;
constexpr uint32_t kMaxArtSide = 4096;

struct LoadedArt {
  std::shared_ptr<const AlbumArt> art;
  // Changes with the picture; only equality matters.
  uint64_t hash = 0;
};

// The local path of a "file://" address (percent-escapes decoded); nothing for any other.
std::optional<std::filesystem::path> file_url_path(std::string_view url);

// Decodes the picture an art address names; nothing when it is not a readable local picture
// within the limits.
std::optional<LoadedArt> load_album_art(std::string_view art_url);

}  // namespace resource::media
