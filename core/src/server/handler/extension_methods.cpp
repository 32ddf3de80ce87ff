#include "server/handler/extension_methods.h"

#include "extension/host.h"
#include "server/handler/params.h"
#include "server/server.h"

namespace server::handler {

MethodResult ext_page_send(HandlerContext& ctx, const nlohmann::json& params) {
  auto id = required_string_param(params, "extId");
  if (!id) return std::move(id).take_error();
  auto data = value_param(params, "data", nullptr);
  if (ctx.extensions) ctx.extensions->send_page_message(*id, data);
  return nlohmann::json(nullptr);
}

}  // namespace server::handler
