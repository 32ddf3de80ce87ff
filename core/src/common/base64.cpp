#include "common/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace common::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    uint32_t bits = 0;
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = group + k;
      const char c = text[at];
      if (c == '=') {
        // Padding only at the end of the last group, one or two characters of it.
        if (!last || k < 2) return fail(fmt::format("invalid padding at offset {}", at));
        ++padding;
        bits <<= 6;
        continue;
      }
      if (padding > 0) return fail(fmt::format("invalid padding at offset {}", at));
      const int8_t value = kValues[static_cast<unsigned char>(c)];
      if (value < 0) return fail(fmt::format("invalid byte {:#04x} at offset {}", static_cast<unsigned char>(c), at));
      bits = (bits << 6) | static_cast<uint32_t>(value);
    }
    // Bits the padding drops must be zero, so that every byte string has one encoding.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) {
      return fail(fmt::format("non-canonical trailing bits at offset {}", group + 3 - padding));
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                    static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(bits >> shift) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t bits = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) bits |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace common::base64
