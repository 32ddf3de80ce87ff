#pragma once
// Who may open a WebSocket to Core. The API can install plugins, so a web page in an ordinary
// browser must not be able to drive it: a request that carries an Origin must come from a
// loopback page or from the GUI's own pages, and the Host must name the loopback listener
// (which also defeats DNS rebinding).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::handshake {

// URI schemes of the GUI shell's own pages (its front end and the extension pages it hosts).
inline constexpr std::string_view kGuiPageSchemes[] = {"tevra", "ext-page"};

// http or https on 127.0.0.1, [::1] or localhost (any port, or none), or a GUI page scheme.
bool is_allowed_origin(std::string_view origin);
// 127.0.0.1, [::1] or localhost followed by ":" and the listener's port.
bool is_allowed_host(std::string_view host, uint16_t listener_port);

// Why the request must be refused, or nothing when it may proceed. An absent Origin is allowed
// (programs other than browsers send none); an absent Host is refused.
std::optional<std::string> refusal_reason(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                                          uint16_t listener_port);

}  // namespace server::handshake
