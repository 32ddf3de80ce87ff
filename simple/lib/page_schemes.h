#pragma once
// The web view's side of the page schemes: registers "screen-overlay" and "ext-page" on a web
// context and copies each request into the handlers' records and their answers back.

#include <string>

#include <webkit2/webkit2.h>

#include "lib/ext_page.h"

namespace tevra::page_schemes {

// "screen-overlay" first, then "ext-page", both open to cross-origin requests. The registry must
// outlive the context.
void register_page_schemes(WebKitWebContext* context, const ext_page::Registry& registry, std::string ws_url);

}  // namespace tevra::page_schemes
