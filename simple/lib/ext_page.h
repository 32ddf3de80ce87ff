#pragma once
// The shell's two page schemes without the web view: "ext-page" serves an extension's page files
// from its folder, found by token (in the URL, else the cookie, else the Referer), and hands the
// page the record it needs to reach Core; "screen-overlay" answers every path with the page that
// draws a screen region. The handlers map a small request record to a response record, so the web
// view only copies them in and out.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tevra::ext_page {

inline constexpr std::string_view kScheme = "ext-page";
inline constexpr std::string_view kOverlayScheme = "screen-overlay";
inline constexpr std::string_view kCookieName = "corvalt-ext-page-token";
inline constexpr std::string_view kUrlSegment = "__ext_page__";

struct Request {
  std::string path;                    // the URI's path as received (no percent-decoding)
  std::optional<std::string> query;    // the text after "?", when there is one
  std::optional<std::string> cookie;   // the first "cookie" header
  std::optional<std::string> referer;  // the first "referer" header
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;

  // The first header of that name (compared exactly), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct PageUrl {
  std::string token;
  std::string file;
};

struct Entry {
  std::string ext_id;
  std::filesystem::path root;  // absolute and canonical
};

// Token -> page. Nothing in the shell adds to it yet; `add` is the one way in.
class Registry {
 public:
  // Canonicalises the root (a root that does not exist is refused) and stores the page under a
  // new random token of 32 lower-case hex digits, which it returns.
  common::Result<std::string> add(std::string ext_id, const std::filesystem::path& root);
  std::optional<Entry> lookup(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// "/__ext_page__/<token>[/<file>]": the file is "index.html" when absent and may be empty.
std::optional<PageUrl> parse_ext_page_url(std::string_view path);
std::optional<std::string> token_from_cookie(const Request& request);
std::optional<std::string> token_from_referer(const Request& request);
// The value of the first pair called `name` ("+" read as a space); nothing when it is empty.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name);
std::string mime_type_for_path(const std::filesystem::path& path);
// The file below the root; nothing when it climbs ("..") or names a drive or network prefix.
std::optional<std::filesystem::path> join_page_path(const std::filesystem::path& root, std::string_view file);

// {"extId":..,"locale":..,"wsUrl":..}, with "<", ">", "&", U+2028 and U+2029 written as \u
// escapes so that the record can sit inside an inline script whatever its texts hold.
std::string page_record(std::string_view ext_id, const std::optional<std::string>& locale, std::string_view ws_url);
// The record as window.__CORVALT_EXT_PAGE__, in a script before the first "</head>" (else at the
// start); the page must be UTF-8.
common::Result<std::string> inject_ext_page_globals(std::string_view html, std::string_view ext_id,
                                                    const std::optional<std::string>& locale, std::string_view ws_url);

// That status, the one header "Content-Type" "text/plain", the text as body.
Response error_response(int status, std::string text);

Response serve_ext_page(const Request& request, const Registry& registry, std::string_view ws_url);
Response serve_screen_overlay_page(const Request& request);

}  // namespace tevra::ext_page
