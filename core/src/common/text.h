#pragma once
// Small text helpers: UTF-8 checks and decoding, Unicode white-space trimming, ASCII case.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

// One decoded character: an ill-formed byte decodes as U+FFFD of length 1.
struct CodePoint {
  uint32_t value;
  size_t length;
};
CodePoint decode_utf8_at(std::string_view s, size_t pos);

// White space as Unicode defines it (not only ASCII).
bool is_unicode_white_space(uint32_t code_point);

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

// Characters (Unicode scalar values) of well-formed UTF-8: every byte that does not continue one.
size_t char_count(std::string_view text);

// The longest short text a user gives, in characters: a nickname, a colour. Longer texts are
// refused where they come in, so that no record a client receives can grow without bound.
inline constexpr size_t kMaxShortTextChars = 64;
inline bool is_short_text(std::string_view text) { return char_count(text) <= kMaxShortTextChars; }

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The bytes with every byte of an ill-formed UTF-8 sequence written as "\xNN" (lowercase hex): a
// name that is not UTF-8 shown as text, its bytes still told apart.
std::string utf8_escaped(std::string_view bytes);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

}  // namespace common
