#pragma once
// Readers of JSON-RPC parameters. Each rule gives the same answer in every method that uses it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace server::handler {

// The text under `key`, or "Missing param: <key>" when absent or not a string (also when the
// params are not an object).
common::Result<std::string> required_string_param(const nlohmann::json& params, std::string_view key);
// The text under `key`; absent, null or another type gives nothing.
std::optional<std::string> optional_string_param(const nlohmann::json& params, std::string_view key);
// Absent or null gives nothing, a string its text; any other type fails with `error_text`.
common::Result<std::optional<std::string>> nullable_string_param(const nlohmann::json& params, std::string_view key,
                                                                 std::string_view error_text);
// The value under `key` as received, or `fallback` when the key is absent.
nlohmann::json value_param(const nlohmann::json& params, std::string_view key, nlohmann::json fallback);
// True only for JSON true.
bool flag_param(const nlohmann::json& params, std::string_view key);
// A JSON integer from 0 to 2^64-1; anything else (negative, fractional, text) gives nothing.
std::optional<uint64_t> unsigned_param(const nlohmann::json& params, std::string_view key);

// Narrowing that saturates: a value above the type's range becomes its largest value, so that a
// large number can never wrap around to a small one.
uint8_t saturate_u8(uint64_t value);
uint32_t saturate_u32(uint64_t value);

// "brightness": a JSON integer from 0 to 2^64-1, else "Missing brightness"; above 255 gives 255.
common::Result<uint8_t> brightness_param(const nlohmann::json& params);

// "sourcePort" when it is a string.
std::optional<std::string> read_source_port_param(const nlohmann::json& params);

// "Invalid colors: <reader's message>".
std::string invalid_colors_message(std::string_view reader_error);

}  // namespace server::handler
