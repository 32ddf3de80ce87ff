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

namespace {

// A request read far enough to run it.
struct Request {
  nlohmann::json id;
  std::string method;
  std::string_view params;  // the params' text inside the request text; empty when none
};

// The request, or the error reply it gets without running anything.
std::variant<std::string, Request> read_request(std::string_view text) {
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

  Request request;
  if (const auto* m = last("id")) request.id = value_of(m->text);
  const auto* method_member = last("method");
  if (method_member == nullptr || method_member->text.front() != '"') {
    return build_error_reply(request.id, -32600, "Invalid Request: missing method");
  }
  request.method = value_of(method_member->text).get<std::string>();
  if (const auto* params_member = last("params")) request.params = params_member->text;
  return request;
}

std::string run_request(HandlerContext& ctx, const Request& request) {
  const RequestParams params(request.params);
  auto result = handle_method(ctx, request.method, params);
  if (!result) return build_error_reply(request.id, -1, result.error());

  if (ctx.telemetry && ctx.telemetry->is_enabled()) {
    try {
      record_usage(ctx, request.method, params.value());
    } catch (const std::exception& e) {
      // Usage telemetry never changes the reply.
      logger::debug(kLogTarget, "[ws] Failed to record usage telemetry", {{"err", e.what()}});
    }
  }
  return build_success_reply(request.id, std::move(*result));
}

}  // namespace

std::variant<std::string, DeferredRequest> dispatch_rpc_request(HandlerContext& ctx, std::string text) {
  // The params are a view into the text: the work keeps the text with it.
  auto owned = std::make_shared<const std::string>(std::move(text));
  auto read = read_request(*owned);
  if (auto* reply = std::get_if<std::string>(&read)) return std::move(*reply);
  auto& request = std::get<Request>(read);
  const MethodEntry* entry = find_method(request.method);
  if (entry == nullptr || (!entry->blocking && entry->before == nullptr)) return run_request(ctx, request);
  return DeferredRequest{
      entry->before, entry->blocking,
      [owned, request = std::move(request)](HandlerContext& context) { return run_request(context, request); }};
}

}  // namespace server::handler
