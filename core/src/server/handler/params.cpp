#include "server/handler/params.h"

#include <fmt/format.h>

#include <limits>

namespace server::handler {

namespace {

const nlohmann::json* member(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

common::Result<std::string> required_string_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = member(params, key);
  if (value == nullptr || !value->is_string()) return common::fail(fmt::format("Missing param: {}", key));
  return value->get<std::string>();
}

std::optional<std::string> optional_string_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = member(params, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

common::Result<std::optional<std::string>> nullable_string_param(const nlohmann::json& params, std::string_view key,
                                                                 std::string_view error_text) {
  const auto* value = member(params, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return common::fail(std::string(error_text));
  return std::optional<std::string>(value->get<std::string>());
}

nlohmann::json value_param(const nlohmann::json& params, std::string_view key, nlohmann::json fallback) {
  const auto* value = member(params, key);
  return value == nullptr ? std::move(fallback) : *value;
}

bool flag_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = member(params, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<uint64_t> unsigned_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = member(params, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    auto signed_value = value->get<int64_t>();
    if (signed_value >= 0) return static_cast<uint64_t>(signed_value);
  }
  return std::nullopt;
}

uint8_t saturate_u8(uint64_t value) {
  return value > std::numeric_limits<uint8_t>::max() ? std::numeric_limits<uint8_t>::max()
                                                     : static_cast<uint8_t>(value);
}

uint32_t saturate_u32(uint64_t value) {
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(value);
}

common::Result<uint8_t> brightness_param(const nlohmann::json& params) {
  auto value = unsigned_param(params, "brightness");
  if (!value) return common::fail("Missing brightness");
  return saturate_u8(*value);
}

std::optional<std::string> read_source_port_param(const nlohmann::json& params) {
  return optional_string_param(params, "sourcePort");
}

std::string invalid_colors_message(std::string_view reader_error) {
  return fmt::format("Invalid colors: {}", reader_error);
}

}  // namespace server::handler
