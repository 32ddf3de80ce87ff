#include "shortcut/normalize.h"

#include <array>
#include <optional>

namespace shortcut {
namespace {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at i; returns its length (1 for a stray byte).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp = 0;
    size_t len = decode_at(text, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = begin;
  size_t i = begin;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = decode_at(text, i, cp);
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<api::dto::ShortcutBindingDto> normalize_bindings(
    const std::vector<api::dto::ShortcutBindingDto>& bindings) {
  std::array<std::optional<std::string>, api::dto::kShortcutActions.size()> chosen;
  for (const auto& binding : bindings) {
    std::optional<std::string> accelerator;
    if (binding.accelerator) {
      auto trimmed = trim_unicode_whitespace(*binding.accelerator);
      if (!trimmed.empty()) accelerator = std::move(trimmed);
    }
    chosen[static_cast<size_t>(binding.action)] = std::move(accelerator);
  }
  std::vector<api::dto::ShortcutBindingDto> out;
  for (size_t i = 0; i < chosen.size(); ++i) out.push_back({api::dto::kShortcutActions[i], chosen[i]});
  return out;
}

}  // namespace shortcut
