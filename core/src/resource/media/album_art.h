#pragma once
// The artwork of the media session the system is playing, as effects read it. The media-session
// watcher implements it; tests use a fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace resource::media {

// A picture of four bytes a pixel in the order blue, green, red, alpha; rows `stride` bytes apart.
struct AlbumArt {
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

class AlbumArtSource {
 public:
  virtual ~AlbumArtSource() = default;
  // The current artwork; null when the session has none.
  virtual std::shared_ptr<const AlbumArt> current_album_art() const = 0;
};

}  // namespace resource::media
