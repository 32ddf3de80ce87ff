#include "entry/event_forwarder.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logger/log.h"

namespace entry {
namespace {
constexpr std::string_view kLogTarget = "Core";
}

std::optional<TopicEvent> parse_extension_topic_event(std::string_view frame) {
  auto value = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto method = value.find("method");
  if (method == value.end() || !method->is_string() || method->get_ref<const std::string&>() != "event") {
    return std::nullopt;
  }
  auto params = value.find("params");
  if (params == value.end() || !params->is_object()) return std::nullopt;
  auto event = params->find("event");
  if (event == params->end() || !event->is_string()) return std::nullopt;
  const auto& name = event->get_ref<const std::string&>();
  if (!plugin::extension::is_extension_topic(name)) return std::nullopt;
  auto data = params->find("data");
  return TopicEvent{name, data == params->end() ? nlohmann::json(nullptr) : *data};
}

std::unique_ptr<server::broadcaster::Receiver> subscribe_extension_topics(
    const boost::asio::any_io_executor& executor, server::broadcaster::Broadcaster& broadcaster) {
  return broadcaster.subscribe(executor,
                               [](std::string_view event) { return plugin::extension::is_extension_topic(event); });
}

boost::asio::awaitable<void> forward_events_to_extensions(std::unique_ptr<server::broadcaster::Receiver> events,
                                                          TopicSink sink) {
  for (;;) {
    auto received = co_await events->next();
    if (std::holds_alternative<server::broadcaster::Closed>(received)) co_return;
    if (auto* lagged = std::get_if<server::broadcaster::Lagged>(&received)) {
      logger::warn(kLogTarget, "[extensions] event forwarder fell behind; events were missed",
                   {{"missed", lagged->missed}});
      continue;
    }
    const auto& frame = std::get<server::broadcaster::Frame>(received);
    if (!frame) continue;
    if (auto topic = parse_extension_topic_event(*frame)) sink(topic->event, topic->data);
  }
}

void spawn_extension_event_forwarder(const boost::asio::any_io_executor& executor,
                                     server::broadcaster::Broadcaster& broadcaster,
                                     std::shared_ptr<plugin::extension::ExtensionManager> extensions) {
  auto subscription = subscribe_extension_topics(executor, broadcaster);
  TopicSink sink = [extensions = std::move(extensions)](const std::string& event, const nlohmann::json& data) {
    extensions->broadcast_topic_event(event, data);
  };
  boost::asio::co_spawn(executor, forward_events_to_extensions(std::move(subscription), std::move(sink)),
                        boost::asio::detached);
}

}  // namespace entry
