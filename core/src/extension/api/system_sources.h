#pragma once
// What the extension API reads of the machine: the system state (running programs, focused
// window), the host inventory, the displays, the audio devices, the media session and the HID
// layer. Each is a service of its own; the API sees them only through these interfaces, and an
// absent one counts as unavailable (the HID layer: the system's).

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace resource::screen {
class ScreenCaptureService;
}
namespace resource::audio {
class AudioCapture;
}
namespace resource::media {
class MediaService;
}
namespace resource::controller {
class HidApi;
}

namespace plugin::extension::api {

class SystemStateSource {
 public:
  virtual ~SystemStateSource() = default;
  // The current state of one topic ("process" or "window_focus") as JSON, or an error when the
  // service cannot produce it.
  virtual common::Result<nlohmann::json> snapshot(std::string_view topic) = 0;
};

class HostInventorySource {
 public:
  virtual ~HostInventorySource() = default;
  // The host inventory (operating system, processors, memory, boards, graphics) as JSON.
  virtual nlohmann::json to_json() = 0;
};

struct SystemSources {
  std::shared_ptr<SystemStateSource> state;
  std::shared_ptr<HostInventorySource> host;
  std::shared_ptr<resource::screen::ScreenCaptureService> screen = nullptr;  // none: no displays
  std::shared_ptr<resource::audio::AudioCapture> audio = nullptr;            // none: no audio devices
  std::shared_ptr<resource::media::MediaService> media = nullptr;            // none: no media session
  std::shared_ptr<resource::controller::HidApi> hid = nullptr;               // none: the system hidapi
};

}  // namespace plugin::extension::api
