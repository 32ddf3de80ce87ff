#pragma once
// The host inventory as clients read it.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

// The inventory (collected on the first call anywhere in the process); never fails.
MethodResult get_system_info(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
