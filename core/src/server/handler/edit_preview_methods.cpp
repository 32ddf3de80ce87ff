#include "server/handler/edit_preview_methods.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "manager/devices.h"
#include "manager/runner/ops.h"
#include "model/layout.h"
#include "server/handler/params.h"
#include "server/server.h"

namespace server::handler {

namespace {

struct PreviewTarget {
  std::string port;
  std::string output_id;
  std::string session_id;
};

common::Result<PreviewTarget> target_params(const nlohmann::json& params) {
  PreviewTarget target;
  for (auto [key, field] : {std::pair{"port", &target.port}, std::pair{"outputId", &target.output_id},
                            std::pair{"sessionId", &target.session_id}}) {
    auto value = required_string_param(params, key);
    if (!value) return std::move(value).take_error();
    *field = std::move(*value);
  }
  return target;
}

MethodResult null_or_error(common::Status done) {
  if (!done) return std::move(done).take_error();
  return nlohmann::json(nullptr);
}

}  // namespace

MethodResult begin_led_edit_preview(HandlerContext& ctx, const nlohmann::json& params) {
  auto target = target_params(params);
  if (!target) return std::move(target).take_error();
  return null_or_error(
      manager::runner::begin_led_edit_preview(*ctx.devices, target->port, target->output_id, target->session_id));
}

MethodResult update_led_edit_preview(HandlerContext& ctx, const nlohmann::json& params) {
  auto target = target_params(params);
  if (!target) return std::move(target).take_error();
  // The offset is checked before the colours are looked at.
  uint64_t offset = unsigned_param(params, "offset").value_or(0);
  if (offset > kMaxPreviewOffset) {
    return common::fail(fmt::format("offset {} exceeds maximum {}", offset, kMaxPreviewOffset));
  }
  if (!params.contains("colors")) return common::fail("Missing param: colors");
  auto colors = common::json::from_value<std::vector<manager::Color>>(params.at("colors"));
  if (!colors) return common::fail(invalid_colors_message(colors.error()));
  if (colors->size() > kMaxPreviewColors) {
    return common::fail(fmt::format("colors length {} exceeds maximum {}", colors->size(), kMaxPreviewColors));
  }
  return null_or_error(manager::runner::update_led_edit_preview(*ctx.devices, target->port, target->output_id,
                                                                target->session_id, offset, std::move(*colors)));
}

MethodResult keepalive_led_edit_preview(HandlerContext& ctx, const nlohmann::json& params) {
  auto target = target_params(params);
  if (!target) return std::move(target).take_error();
  return null_or_error(ctx.devices->edit_previews().keepalive(target->port, target->output_id, target->session_id));
}

MethodResult end_led_edit_preview(HandlerContext& ctx, const nlohmann::json& params) {
  auto target = target_params(params);
  if (!target) return std::move(target).take_error();
  return null_or_error(
      manager::runner::end_led_edit_preview(*ctx.devices, target->port, target->output_id, target->session_id));
}

}  // namespace server::handler
