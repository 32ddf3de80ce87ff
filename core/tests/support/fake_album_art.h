#pragma once
// An album-art source holding the artwork a test chooses.

#include <memory>
#include <mutex>

#include "resource/media/album_art.h"

namespace test_support {

class FakeAlbumArt : public resource::media::AlbumArtSource {
 public:
  void set(std::shared_ptr<const resource::media::AlbumArt> art) {
    std::lock_guard lock(mutex_);
    art_ = std::move(art);
  }
  std::shared_ptr<const resource::media::AlbumArt> current_album_art() const override {
    std::lock_guard lock(mutex_);
    return art_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const resource::media::AlbumArt> art_;
};

}  // namespace test_support
