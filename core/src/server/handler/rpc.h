#pragma once
// JSON-RPC 2.0 framing: one text frame in, exactly one reply or error frame out.
//
// Replies are compact JSON with the keys of every object in ascending byte order:
//   {"id":<id>,"jsonrpc":"2.0","result":<value>}
//   {"error":{"code":<code>,"message":<text>},"id":<id>,"jsonrpc":"2.0"}
// Codes: -32700 "Parse error" (id null), -32600 "Invalid Request: missing method", -1 for every
// failure of a method (including "Method not found: <name>").

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "server/handler/methods.h"

namespace server::handler {

// Sent whenever a reply cannot be written as text; keeps its own member order.
inline constexpr std::string_view kFallbackReply =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"serialize error"},"id":null})";

std::string build_error_reply(const nlohmann::json& id, int64_t code, std::string_view message);
std::string build_success_reply(const nlohmann::json& id, nlohmann::json result);

// A request that is not answered at once: `before`, when set, is awaited first; then `run` makes
// its reply text, wherever it is called (off the I/O threads when `blocking`).
struct DeferredRequest {
  AwaitFn before = nullptr;
  bool blocking = false;
  std::function<std::string(HandlerContext& ctx)> run;
};

// Never fails: every text gets one reply text, made on the caller, except that a well-formed
// request to a blocking method or to one with a wait before it (see MethodEntry) is not run: its
// work comes back, for the caller to await and to run off its I/O thread.
std::variant<std::string, DeferredRequest> dispatch_rpc_request(HandlerContext& ctx, std::string text);

}  // namespace server::handler
