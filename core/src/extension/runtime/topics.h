#pragma once
// The broadcast events extensions may receive, with the hook each calls and the permission it
// needs.

#include <optional>
#include <string_view>

namespace plugin::extension {

struct TopicSpec {
  std::string_view name;
  std::optional<std::string_view> hook;
  std::optional<std::string_view> permission;
  std::optional<std::string_view> state_key;  // the first argument of on_system_state_changed
};

// The row whose name equals `event` exactly, or nothing.
const TopicSpec* topic_spec(std::string_view event);
bool is_extension_topic(std::string_view event);

}  // namespace plugin::extension
