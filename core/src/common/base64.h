#pragma once
// Standard base64 (RFC 4648, "+" and "/"), strict: canonical "=" padding to a multiple of four,
// no white space, and unused bits of the last group zero.

#include <string>
#include <string_view>

#include "common/result.h"

namespace common::base64 {

// The bytes, or a message naming what is wrong and where.
Result<std::string> decode(std::string_view text);
std::string encode(std::string_view bytes);

}  // namespace common::base64
