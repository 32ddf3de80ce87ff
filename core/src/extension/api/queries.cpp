// Read-only queries of the `ext` table: the effect catalog, the displays, the audio devices and
// the media session. Each builds a fresh value from its service on every call.

#include <algorithm>
#include <limits>

#include "extension/api/api.h"
#include "extension/api/args.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/state.h"
#include "plugin/effect/catalog.h"
#include "resource/audio/capture.h"
#include "resource/media/service.h"
#include "resource/screen/capture_service.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;
namespace catalog = plugin::effect::catalog;

namespace {

void set_function(lua_State* L, const char* name, auto body) {
  lua::push_host_function(L, std::move(body));
  lua_setfield(L, -2, name);
}

nlohmann::json effect_info_value(const catalog::EffectInfo& effect) {
  nlohmann::json out = {{"id", effect.id}, {"name", catalog::localized_text_value(effect.name, effect.locales)}};
  if (effect.description) out["description"] = catalog::localized_text_value(*effect.description, effect.locales);
  if (effect.category) out["group"] = catalog::localized_text_value(*effect.category, effect.locales);
  if (effect.icon) out["icon"] = *effect.icon;
  return out;
}

}  // namespace

void register_effects_info_api(lua_State* L, const ContextPtr& context) {
  set_function(L, "get_effects", [](lua_State* L) -> int {
    // Unlike the client method, the built-in "turn_off" is listed too.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& effect : catalog::list_effects()) list.push_back(effect_info_value(effect));
    lua::json_to_lua(L, list);
    return 1;
  });
  set_function(L, "get_effect_params", [](lua_State* L) -> int {
    std::string id = args::check_text(L, 1);
    nlohmann::json list = nlohmann::json::array();
    if (auto params = catalog::describe_effect_params(id)) {
      for (auto& param : *params) list.push_back(std::move(param));
    }
    lua::json_to_lua(L, list);
    return 1;
  });
  set_function(L, "get_displays", [screen = context->system.screen](lua_State* L) -> int {
    nlohmann::json list = nlohmann::json::array();
    if (screen) {
      auto displays = screen->enumerate_displays();
      if (!displays) args::raise_text(L, displays.error());
      for (const auto& display : *displays) list.push_back(display.to_json());
    }
    lua::json_to_lua(L, list);
    return 1;
  });
  set_function(L, "get_audio_devices", [audio = context->system.audio](lua_State* L) -> int {
    nlohmann::json list = nlohmann::json::array();
    if (audio) {
      for (const auto& device : audio->list_devices()) list.push_back(device.to_json());
    }
    lua::json_to_lua(L, list);
    return 1;
  });
}

void register_media_api(lua_State* L, const ContextPtr& context) {
  lua::push_host_function(L, [media = context->system.media](lua_State* L) -> int {
    std::optional<uint32_t> max_side;
    if (!lua_isnoneornil(L, 1)) {
      uint64_t size = args::check_u64(L, 1);
      // 0 asks for the default size; sizes beyond any picture mean "as stored".
      if (size > 0) max_side = static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
    }
    auto session = media ? media->current_media_value(max_side) : std::nullopt;
    if (!session) {
      lua_pushnil(L);
      return 1;
    }
    lua::json_to_lua(L, session->to_value());
    return 1;
  });
  // One function under two names.
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "get_media_session");
  lua_setfield(L, -2, "get_current_media");
}

}  // namespace plugin::extension::api
