#include "lib/page_schemes.h"

#include <libsoup/soup.h>

#include <optional>
#include <string_view>

namespace tevra::page_schemes {
namespace {

struct ExtPageData {
  const ext_page::Registry* registry;
  std::string ws_url;
};

std::optional<std::string> first_header(SoupMessageHeaders* headers, const char* name) {
  if (headers == nullptr) return std::nullopt;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* key = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &key, &value)) {
    if (g_ascii_strcasecmp(key, name) == 0) return std::string(value != nullptr ? value : "");
  }
  return std::nullopt;
}

ext_page::Request to_request(WebKitURISchemeRequest* request) {
  ext_page::Request out;
  const char* path = webkit_uri_scheme_request_get_path(request);
  out.path = path != nullptr ? path : "";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view text = uri != nullptr ? uri : "";
  text = text.substr(0, text.find('#'));
  if (auto q = text.find('?'); q != std::string_view::npos) out.query = std::string(text.substr(q + 1));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  out.cookie = first_header(headers, "cookie");
  out.referer = first_header(headers, "referer");
  // WebKit sends no Referer from pages that are not http(s) and keeps no cookies for custom
  // schemes, so a page's root-relative requests would carry no token at all. The page that asks is
  // the web view's current page: it stands in for the missing Referer.
  if (!out.referer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (page != nullptr) out.referer = std::string(page);
  }
  return out;
}

void finish(WebKitURISchemeRequest* request, const ext_page::Response& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_ext_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* page = static_cast<ExtPageData*>(data);
  finish(request, ext_page::serve_ext_page(to_request(request), *page->registry, page->ws_url));
}

void on_screen_overlay(WebKitURISchemeRequest* request, gpointer) {
  finish(request, ext_page::serve_screen_overlay_page(to_request(request)));
}

}  // namespace

void register_page_schemes(WebKitWebContext* context, const ext_page::Registry& registry, std::string ws_url) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::string overlay(ext_page::kOverlayScheme);
  webkit_web_context_register_uri_scheme(context, overlay.c_str(), &on_screen_overlay, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, overlay.c_str());

  std::string ext(ext_page::kScheme);
  auto* data = new ExtPageData{&registry, std::move(ws_url)};
  webkit_web_context_register_uri_scheme(context, ext.c_str(), &on_ext_page, data,
                                         [](gpointer p) { delete static_cast<ExtPageData*>(p); });
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ext.c_str());
}

}  // namespace tevra::page_schemes
