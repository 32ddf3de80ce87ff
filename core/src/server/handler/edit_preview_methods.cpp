#include "server/handler/edit_preview_methods.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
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

// A colour in one of its two plain forms, [r,g,b] or {"r":..,"g":..,"b":..} with each key once,
// every component a plain integer up to 255. Anything else is left to the record reader, which
// accepts or words it.
class PlainColor {
 public:
  static bool read(std::string_view text, manager::Color& out) {
    PlainColor p(text);
    return p.color(out) && p.skip_space() && p.pos_ == text.size();
  }

 private:
  explicit PlainColor(std::string_view text) : text_(text) {}

  bool skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
    return true;
  }
  bool expect(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool component(uint8_t& out) {
    skip_space();
    unsigned value = 0;
    size_t begin = pos_;
    while (pos_ < text_.size() && pos_ - begin < 4 && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    if (pos_ == begin || value > 255) return false;
    // A fraction or an exponent makes the number a float.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
    out = static_cast<uint8_t>(value);
    return true;
  }
  bool color(manager::Color& out) {
    if (expect('[')) {
      return component(out.r) && expect(',') && component(out.g) && expect(',') && component(out.b) && expect(']');
    }
    if (!expect('{')) return false;
    bool seen[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && !expect(',')) return false;
      if (!expect('"') || pos_ + 2 > text_.size() || text_[pos_ + 1] != '"') return false;
      int index = text_[pos_] == 'r' ? 0 : text_[pos_] == 'g' ? 1 : text_[pos_] == 'b' ? 2 : -1;
      if (index < 0 || seen[index]) return false;
      seen[index] = true;
      pos_ += 2;
      uint8_t* field = index == 0 ? &out.r : index == 1 ? &out.g : &out.b;
      if (!expect(':') || !component(*field)) return false;
    }
    return expect('}');
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The colours from their (already checked) text, with the reader's message for the first one it
// refuses: the same result as reading the whole list as a value.
common::Result<std::vector<manager::Color>> read_colors(std::string_view text) {
  std::vector<manager::Color> colors;
  auto visited = common::json::for_each_item(text, [&colors](std::string_view item) -> common::Status {
    manager::Color color;
    if (PlainColor::read(item, color)) {
      colors.push_back(color);
      return {};
    }
    auto value = common::json::parse_nlohmann(item);
    if (!value) return std::move(value).take_error();
    auto read = common::json::from_value<manager::Color>(*value);
    if (!read) return std::move(read).take_error();
    colors.push_back(*read);
    return {};
  });
  if (!visited) return std::move(visited).take_error();
  if (*visited) return colors;
  auto value = common::json::parse_nlohmann(text);
  if (!value) return std::move(value).take_error();
  return common::json::from_value<std::vector<manager::Color>>(*value);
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

MethodResult update_led_edit_preview(HandlerContext& ctx, const RequestParams& request) {
  // Every member but the colours becomes a value, for the rules all methods share; a key given
  // twice keeps its last value.
  nlohmann::json params = nlohmann::json::object();
  std::optional<std::string_view> colors_text;
  if (request.given()) {
    auto members = common::json::object_members(request.text());
    if (!members) return std::move(members).take_error();
    // Params that are not an object have no members: every param reads as missing.
    params = members->has_value() ? nlohmann::json::object() : nlohmann::json();
    for (const auto& member : members->value_or(std::vector<common::json::RawMember>())) {
      if (member.key == "colors") {
        colors_text = member.text;
        continue;
      }
      auto value = common::json::parse_nlohmann(member.text);
      if (!value) return std::move(value).take_error();
      params[member.key] = std::move(*value);
    }
  }
  auto target = target_params(params);
  if (!target) return std::move(target).take_error();
  // The offset is checked before the colours are looked at.
  uint64_t offset = unsigned_param(params, "offset").value_or(0);
  if (offset > kMaxPreviewOffset) {
    return common::fail(fmt::format("offset {} exceeds maximum {}", offset, kMaxPreviewOffset));
  }
  if (!colors_text) return common::fail("Missing param: colors");
  auto colors = read_colors(*colors_text);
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
