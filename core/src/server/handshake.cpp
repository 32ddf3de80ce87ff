#include "server/handshake.h"

#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace server::handshake {

namespace {

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

// Splits "host[:port]" (an IPv6 host in brackets); the port must be 1..65535 when present.
bool split_host_port(std::string_view authority, std::string_view& host, std::optional<uint16_t>& port) {
  size_t colon = std::string_view::npos;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  host = authority.substr(0, colon);
  port.reset();
  if (colon == std::string_view::npos) return !host.empty();
  auto digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return !host.empty();
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
  const std::string text = common::ascii_lower(origin);
  auto separator = text.find("://");
  if (separator == std::string::npos) return false;
  std::string_view scheme = std::string_view(text).substr(0, separator);
  std::string_view authority = std::string_view(text).substr(separator + 3);
  if (std::find(std::begin(kGuiPageSchemes), std::end(kGuiPageSchemes), scheme) != std::end(kGuiPageSchemes)) {
    return true;
  }
  if (scheme != "http" && scheme != "https") return false;
  std::string_view host;
  std::optional<uint16_t> port;
  if (!split_host_port(authority, host, port)) return false;
  return is_loopback_name(host);
}

bool is_allowed_host(std::string_view host_header, uint16_t listener_port) {
  const std::string text = common::ascii_lower(host_header);
  std::string_view host;
  std::optional<uint16_t> port;
  if (!split_host_port(text, host, port)) return false;
  return is_loopback_name(host) && port == listener_port;
}

std::optional<std::string> refusal_reason(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                                          uint16_t listener_port) {
  if (origin && !is_allowed_origin(*origin)) return fmt::format("origin not allowed: {}", *origin);
  if (!host) return std::string("missing Host header");
  if (!is_allowed_host(*host, listener_port)) return fmt::format("host not allowed: {}", *host);
  return std::nullopt;
}

}  // namespace server::handshake
