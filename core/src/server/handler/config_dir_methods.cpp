#include "server/handler/config_dir_methods.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/files.h"
#include "platform/opener.h"
#include "server/server.h"

namespace server::handler {

MethodResult open_core_config_dir(HandlerContext& ctx, const nlohmann::json&) {
  const auto& dir = ctx.config_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::fail(fmt::format("Failed to create config dir: {}", common::os_error_text(ec)));
  if (auto opened = platform::open_in_explorer(dir); !opened) {
    return common::fail(fmt::format("Failed to open directory: {}", opened.error()));
  }
  return nlohmann::json(nullptr);
}

}  // namespace server::handler
