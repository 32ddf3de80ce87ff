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
  // The whole text is checked first; then only the members the reply needs become values, so
  // that large params cost no more than the method makes of them.
  auto members = common::json::object_members(text);
  if (!members) return build_error_reply(nullptr, -32700, "Parse error");
  if (!members->has_value()) return build_error_reply(nullptr, -32600, "Invalid Request: missing method");

  // A key given twice keeps its last value.
  auto last = [&](std::string_view key) -> const common::json::RawMember* {
    const auto& list = **members;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->key == key) return &*it;
    }
    return nullptr;
  };
  auto value_of = [](std::string_view checked) {
    auto value = common::json::parse_nlohmann(checked);
    return value ? std::move(*value) : nlohmann::json();
  };

  nlohmann::json id = nullptr;
  if (const auto* m = last("id")) id = value_of(m->text);
  const auto* method_member = last("method");
  if (method_member == nullptr || method_member->text.front() != '"') {
    return build_error_reply(id, -32600, "Invalid Request: missing method");
  }
  const std::string method = value_of(method_member->text).get<std::string>();
  const auto* params_member = last("params");
  const RequestParams params(params_member != nullptr ? params_member->text : std::string_view());

  auto result = handle_method(ctx, method, params);
  if (!result) return build_error_reply(id, -1, result.error());

  if (ctx.telemetry && ctx.telemetry->is_enabled()) {
    try {
      record_usage(ctx, method, params.value());
    } catch (const std::exception& e) {
      // Usage telemetry never changes the reply.
      logger::debug(kLogTarget, "[ws] Failed to record usage telemetry", {{"err", e.what()}});
    }
  }
  return build_success_reply(id, std::move(*result));
}

}  // namespace server::handler
