#include "extension/runtime/topics.h"

#include <array>

namespace plugin::extension {

namespace {

constexpr std::array<TopicSpec, 7> kTopics = {{
    {"devices-changed", "on_devices_changed", std::nullopt, std::nullopt},
    {"led-locks-changed", "on_led_locks_changed", std::nullopt, std::nullopt},
    {"system.process.changed", std::nullopt, "system:process", "process"},
    {"system.focus.changed", std::nullopt, "system:window-focus", "window_focus"},
    {"system.media.changed", "on_system_media_changed", "media:session", std::nullopt},
    {"system.media.playback_changed", "on_system_media_playback_changed", "media:session", std::nullopt},
    {"system.media.timeline_changed", "on_system_media_timeline_changed", "media:session", std::nullopt},
}};

}  // namespace

const TopicSpec* topic_spec(std::string_view event) {
  for (const auto& row : kTopics) {
    if (row.name == event) return &row;
  }
  return nullptr;
}

bool is_extension_topic(std::string_view event) { return topic_spec(event) != nullptr; }

}  // namespace plugin::extension
