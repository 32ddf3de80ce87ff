#pragma once
// A screen capture service over pictures a test chooses, one per display, counting the capturer
// handles that effects hold. Each capture samples the request's region of the picture.

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "resource/screen/capture_service.h"
#include "resource/screen/grid.h"

namespace test_support {

class FakeScreenCapture : public resource::screen::ScreenCaptureService,
                          public std::enable_shared_from_this<FakeScreenCapture> {
 public:
  // A picture of width x height BGRA pixels, or none (captures then deliver nothing).
  struct Picture {
    std::vector<uint8_t> bgra;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  void set_displays(std::vector<resource::screen::DisplayInfo> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
  }
  void fail_enumeration(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    enumerate_error_ = std::move(error);
  }
  void set_picture(uint64_t display, std::optional<Picture> picture) {
    std::lock_guard lock(mutex_);
    pictures_[display] = std::move(picture);
  }
  void fail_captures(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    capture_error_ = std::move(error);
  }
  // While set, acquiring a capturer fails with this text.
  void fail_acquire(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    acquire_error_ = std::move(error);
  }
  // Handles currently held on the display's capturer.
  int holders(uint64_t display) const {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(display);
    return it == holders_.end() ? 0 : it->second;
  }

  common::Result<std::vector<resource::screen::DisplayInfo>> enumerate_displays() const override {
    std::lock_guard lock(mutex_);
    if (enumerate_error_) return common::fail(*enumerate_error_);
    return displays_;
  }
  std::optional<resource::screen::DisplaySize> find_display(uint64_t index) const override {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_) {
      if (d.index == index) return resource::screen::DisplaySize{d.width, d.height};
    }
    return std::nullopt;
  }
  common::Result<std::unique_ptr<resource::screen::ScreenCaptureHandle>> acquire_capturer(uint64_t display) override {
    std::lock_guard lock(mutex_);
    if (acquire_error_) return common::fail(*acquire_error_);
    ++holders_[display];
    return std::unique_ptr<resource::screen::ScreenCaptureHandle>(new Handle(shared_from_this(), display));
  }

 private:
  class Handle : public resource::screen::ScreenCaptureHandle {
   public:
    Handle(std::shared_ptr<FakeScreenCapture> owner, uint64_t display) : owner_(std::move(owner)), display_(display) {}
    ~Handle() override {
      std::lock_guard lock(owner_->mutex_);
      --owner_->holders_[display_];
    }
    common::Result<bool> capture_frame(resource::screen::SampleRequest& request) override {
      std::lock_guard lock(owner_->mutex_);
      if (owner_->capture_error_) return common::fail(*owner_->capture_error_);
      auto it = owner_->pictures_.find(display_);
      if (it == owner_->pictures_.end() || !it->second) return false;
      const auto& p = *it->second;
      const size_t stride = size_t{p.width} * 4;
      auto [x, y, width, height] = edge_of(request.region.kind, p.width, p.height);
      const size_t offset = std::min(p.bgra.size(), size_t{y} * stride + size_t{x} * 4);
      resource::screen::BgraView view{p.bgra.data() + offset, p.bgra.size() - offset, width, height, stride};
      resource::screen::sample_grid(view, request.columns, request.rows, request.samples);
      return true;
    }

   private:
    // The region's pixels as the real capture cuts them: a one-pixel edge, or the whole picture
    // (Full; a Custom rectangle is not modelled).
    static std::array<uint32_t, 4> edge_of(manager::ScreenRegion::Kind kind, uint32_t w, uint32_t h) {
      using Kind = manager::ScreenRegion::Kind;
      switch (kind) {
        case Kind::Top: return {0, 0, w, 1};
        case Kind::Bottom: return {0, h - 1, w, 1};
        case Kind::Left: return {0, 0, 1, h};
        case Kind::Right: return {w - 1, 0, 1, h};
        default: return {0, 0, w, h};
      }
    }

    std::shared_ptr<FakeScreenCapture> owner_;
    uint64_t display_;
  };

  mutable std::mutex mutex_;
  std::vector<resource::screen::DisplayInfo> displays_;
  std::optional<std::string> enumerate_error_;
  std::map<uint64_t, std::optional<Picture>> pictures_;
  std::optional<std::string> capture_error_;
  std::optional<std::string> acquire_error_;
  std::map<uint64_t, int> holders_;
};

}  // namespace test_support
