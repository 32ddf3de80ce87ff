#pragma once
// The methods through which clients reach running extensions.

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

// Queues `data` (null when absent) to the `on_page_message` hook of the running extension
// `extId`; null whether or not such an extension runs or took the message.
MethodResult ext_page_send(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
