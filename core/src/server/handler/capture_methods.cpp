#include "server/handler/capture_methods.h"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "resource/audio/capture.h"
#include "resource/screen/capture_service.h"
#include "server/server.h"

namespace server::handler {

namespace asio = boost::asio;

MethodResult get_displays(HandlerContext& ctx, const nlohmann::json&) {
  nlohmann::json list = nlohmann::json::array();
  if (!ctx.screen) return list;
  auto displays = ctx.screen->enumerate_displays();
  if (!displays) return list;
  for (const auto& display : *displays) list.push_back(display.to_json());
  return list;
}

asio::awaitable<void> audio_devices_listed(HandlerContext& ctx) {
  if (!ctx.audio) co_return;
  using namespace asio::experimental::awaitable_operators;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await asio::this_coro::executor;
  // Sent on the capture's thread, which holds it until then.
  auto listed = std::make_shared<Signal>(executor, 1);
  ctx.audio->when_listed([listed] { listed->try_send(boost::system::error_code{}); });
  asio::steady_timer bound(executor, resource::audio::kServerWaitBound);
  boost::system::error_code received;
  boost::system::error_code waited;
  co_await (listed->async_receive(asio::redirect_error(asio::use_awaitable, received)) ||
            bound.async_wait(asio::redirect_error(asio::use_awaitable, waited)));
}

MethodResult get_audio_devices(HandlerContext& ctx, const nlohmann::json&) {
  nlohmann::json list = nlohmann::json::array();
  if (!ctx.audio) return list;
  for (const auto& device : ctx.audio->known_devices()) list.push_back(device.to_json());
  return list;
}

}  // namespace server::handler
