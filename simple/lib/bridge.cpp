#include "lib/bridge.h"

#include <fmt/format.h>

#include "common/text.h"
#include "lib/ext_page.h"
#include "lib/shell_log.h"
#include "logger/log.h"
#include "platform/opener.h"
#include "platform/spawn.h"

namespace tevra::bridge {

std::string init_script(std::string_view token, std::string_view framework_version) {
  nlohmann::json t = std::string(token);
  nlohmann::json v = std::string(framework_version);
  nlohmann::json h = std::string(kHandlerName);
  return fmt::format(R"JS((function () {{
  if (window.top !== window || window.__CORVALT_SHELL__) return;
  // Extension pages reach Core through their own record; only the shell's pages get the bridge.
  if (location.protocol !== {3} && location.protocol !== {4}) return;
  const handler = window.webkit.messageHandlers[{2}];
  const token = {0};
  const listeners = new Map();
  let nextId = 1;
  const shell = {{
    platform: "linux",
    frameworkVersion: {1},
    invoke(cmd, args) {{
      return handler.postMessage(JSON.stringify({{ token, cmd: String(cmd), args: args === undefined ? {{}} : args }}))
        .then((reply) => {{
          const r = JSON.parse(reply);
          if (!r.ok) throw r.error;
          return r.value;
        }});
    }},
    listen(event, fn) {{
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, fn);
      return () => {{ const m = listeners.get(event); if (m) m.delete(id); }};
    }},
  }};
  Object.defineProperty(shell, "__emit", {{
    value(event, payload) {{
      const m = listeners.get(event);
      if (!m) return;
      for (const fn of [...m.values()]) {{ try {{ fn({{ event, payload }}); }} catch (e) {{ console.error(e); }} }}
    }},
  }});
  Object.freeze(shell);
  Object.defineProperty(window, "__CORVALT_SHELL__", {{ value: shell, writable: false, configurable: false }});
}})();
)JS",
                     t.dump(), v.dump(), h.dump(), nlohmann::json(std::string(kPageScheme) + ":").dump(),
                     nlohmann::json(std::string(ext_page::kOverlayScheme) + ":").dump());
}

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  nlohmann::json e = std::string(event);
  return fmt::format("window.__CORVALT_SHELL__ && window.__CORVALT_SHELL__.__emit({}, {});",
                     e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

common::Result<nlohmann::ordered_json> log_from_page(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("level") || !args["level"].is_number_unsigned() ||
      !args.contains("message") || !args["message"].is_string()) {
    return common::fail("invalid args for command `plugin:log|log`: expected {level, message, location?}");
  }
  auto level_number = args["level"].get<uint64_t>();
  if (level_number < 1 || level_number > 5) return common::fail("invalid log level");
  // The framework numbers levels from trace (1) to error (5); the facade from error (1).
  auto level = static_cast<logger::Level>(6 - level_number);
  std::string target = "webview";
  if (args.contains("location") && args["location"].is_string()) {
    target += ":" + args["location"].get<std::string>();
  }
  std::string message = args["message"].get<std::string>();
  logger::Record record{level, target, message, {}, {}, 0, {}};
  if (auto* shell_logger = log::installed()) shell_logger->log(record);
  return nlohmann::ordered_json(nullptr);
}

bool url_allowed(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = common::ascii_lower(url.substr(0, colon));
  if (scheme == "mailto" || scheme == "tel") return colon + 1 < url.size();
  if (scheme == "http" || scheme == "https") return url.substr(colon).starts_with("://") && url.size() > colon + 3;
  return false;
}

common::Result<nlohmann::ordered_json> open_url(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
    return common::fail("invalid args `url` for command `plugin:opener|open_url`");
  }
  auto url = args["url"].get<std::string>();
  if (!url_allowed(url)) return common::fail(fmt::format("Not allowed to open url {}", url));
  auto opener = platform::find_on_path("xdg-open");
  if (!opener) return common::fail("Failed to open url: xdg-open not found");
  static platform::DetachedChildren children;
  auto started = children.spawn(*opener, {url}, std::filesystem::current_path());
  if (!started) return common::fail(fmt::format("Failed to open url: {}", started.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tevra::bridge
