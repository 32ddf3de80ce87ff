#pragma once
// Forwards the extension topics among the broadcaster's event frames to the extension manager,
// so extensions see those events with the data and in the order clients see them. Its
// subscription takes only those topics by name, so the frames of other events (the LED frames
// above all) are neither read nor woken for.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "extension/host.h"
#include "server/broadcaster.h"

namespace entry {

struct TopicEvent {
  std::string event;
  nlohmann::json data;  // null when the frame carries no data
};

// The topic event of one frame, or nothing for a frame that is not an extension topic event.
std::optional<TopicEvent> parse_extension_topic_event(std::string_view frame);

// A subscription that takes only the extension topics.
std::unique_ptr<server::broadcaster::Receiver> subscribe_extension_topics(
    const boost::asio::any_io_executor& executor, server::broadcaster::Broadcaster& broadcaster);

using TopicSink = std::function<void(const std::string& event, const nlohmann::json& data)>;

// Runs until the subscription is closed. Falling behind the broadcaster loses frames; the loss is
// logged and forwarding goes on with the oldest frame still held.
boost::asio::awaitable<void> forward_events_to_extensions(std::unique_ptr<server::broadcaster::Receiver> events,
                                                          TopicSink sink);

// Subscribes at once and starts the forwarder on `executor` without waiting for it.
void spawn_extension_event_forwarder(const boost::asio::any_io_executor& executor,
                                     server::broadcaster::Broadcaster& broadcaster,
                                     std::shared_ptr<plugin::extension::ExtensionManager> extensions);

}  // namespace entry
