#include "server/handler/rpc.h"

#include "common/json.h"
#include "logger/log.h"
#include "server/handler/methods.h"
#include "server/handler/usage.h"
#include "server/server.h"
#include "telemetry/telemetry.h"

namespace server::handler {

namespace {

constexpr std::string_view kLogTarget = "core_lib::server::handler";

std::string write_reply(const nlohmann::json& reply) {
  try {
    return common::json::dump_compact(reply);
  } catch (const std::exception&) {
    return std::string(kFallbackReply);
  }
}

}  // namespace

std::string build_error_reply(const nlohmann::json& id, int64_t code, std::string_view message) {
  try {
    nlohmann::json reply = {
        {"error", {{"code", code}, {"message", std::string(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
    return write_reply(reply);
  } catch (const std::exception&) {
    return std::string(kFallbackReply);
  }
}

std::string build_success_reply(const nlohmann::json& id, nlohmann::json result) {
  try {
    nlohmann::json reply = {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
    return write_reply(reply);
  } catch (const std::exception&) {
    return std::string(kFallbackReply);
  }
}

std::string handle_rpc_request(HandlerContext& ctx, std::string_view text) {
  auto tree = common::json::parse(text);
  if (!tree) return build_error_reply(nullptr, -32700, "Parse error");
  nlohmann::json request = common::json::to_nlohmann(*tree);

  nlohmann::json id = nullptr;
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = *it;
  }
  if (!request.is_object()) return build_error_reply(id, -32600, "Invalid Request: missing method");
  auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string()) {
    return build_error_reply(id, -32600, "Invalid Request: missing method");
  }
  const std::string method = method_it->get<std::string>();
  nlohmann::json params = nlohmann::json::object();
  if (auto it = request.find("params"); it != request.end()) params = std::move(*it);

  auto result = handle_method(ctx, method, params);
  if (!result) return build_error_reply(id, -1, result.error());

  if (ctx.telemetry && ctx.telemetry->is_enabled()) {
    try {
      record_usage(ctx, method, params);
    } catch (const std::exception& e) {
      // Usage telemetry never changes the reply.
      logger::debug(kLogTarget, "[ws] Failed to record usage telemetry", {{"err", e.what()}});
    }
  }
  return build_success_reply(id, std::move(*result));
}

}  // namespace server::handler
