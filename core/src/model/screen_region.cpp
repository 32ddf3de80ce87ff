#include "model/screen_region.h"

#include <fmt/format.h>

#include "common/json_extra.h"

namespace manager {

using common::Status;
using common::json::Value;

namespace {

constexpr std::string_view kExpected = "internally tagged enum ScreenRegion";
constexpr std::string_view kCustomLength = "struct variant ScreenRegion::Custom with 4 elements";

Status kind_from(const Value& tag, ScreenRegion::Kind& out) {
  if (tag.kind != Value::Kind::String) return common::json::invalid_type(tag, "a string");
  for (size_t i = 0; i < kScreenRegionKinds.size(); ++i) {
    if (kScreenRegionKinds[i] == tag.string) {
      out = static_cast<ScreenRegion::Kind>(i);
      return {};
    }
  }
  return common::json::custom(common::json::unknown_variant_text(tag.string, kScreenRegionKinds), tag);
}

Status decode_object(const Value& v, ScreenRegion& out) {
  const Value* tag = nullptr;
  for (const auto& member : v.members) {
    if (member.key != "kind") continue;
    if (tag != nullptr) return common::json::at("duplicate field `kind`", member.key_end);
    tag = &member.value;
  }
  if (tag == nullptr) return common::json::at("missing field `kind`", v.end);
  ScreenRegion region;
  if (auto s = kind_from(*tag, region.kind); !s) return s;
  if (region.kind == ScreenRegion::Kind::Custom) {
    // "kind" is not one of the variant's fields, so the record reader passes over it.
    auto s = common::json::RecordReader("variant ScreenRegion::Custom")
                 .required("x", region.x)
                 .required("y", region.y)
                 .required("width", region.width)
                 .required("height", region.height)
                 .read(v);
    if (!s) return s;
  }
  out = region;
  return {};
}

Status decode_array(const Value& v, ScreenRegion& out) {
  if (v.items.empty()) return common::json::at("missing field `kind`", v.end);
  ScreenRegion region;
  if (auto s = kind_from(v.items.front(), region.kind); !s) return s;
  size_t values = v.items.size() - 1;
  if (region.kind != ScreenRegion::Kind::Custom) {
    if (values != 0) return common::json::custom(fmt::format("invalid length {}, expected 0 elements", values), v);
    out = region;
    return {};
  }
  uint32_t* fields[] = {&region.x, &region.y, &region.width, &region.height};
  for (size_t i = 0; i < 4; ++i) {
    if (i >= values)
      return common::json::custom(fmt::format("invalid length {}, expected {}", values, kCustomLength), v);
    if (auto s = common::json::decode(v.items[i + 1], *fields[i]); !s) return s;
  }
  if (values > 4) return common::json::custom(fmt::format("invalid length {}, expected 4 elements", values), v);
  out = region;
  return {};
}

}  // namespace

Status decode(const Value& v, ScreenRegion& out) {
  if (v.kind == Value::Kind::Object) return decode_object(v, out);
  if (v.kind == Value::Kind::Array) return decode_array(v, out);
  return common::json::invalid_type(v, kExpected);
}

nlohmann::ordered_json to_ordered_json(const ScreenRegion& region) {
  auto out = nlohmann::ordered_json::object();
  out["kind"] = std::string(kScreenRegionKinds[static_cast<size_t>(region.kind)]);
  if (region.kind == ScreenRegion::Kind::Custom) {
    out["x"] = region.x;
    out["y"] = region.y;
    out["width"] = region.width;
    out["height"] = region.height;
  }
  return out;
}

nlohmann::json to_json(const ScreenRegion& region) { return common::json::to_sorted(to_ordered_json(region)); }

}  // namespace manager
