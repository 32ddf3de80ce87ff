#include "lib/ext_page.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"

namespace tevra::ext_page {
namespace fs = std::filesystem;
namespace {

// Region drawing for a window that embeds it and gives its scale as window.__OVERLAY_SCALE__.
constexpr std::string_view kOverlayPage = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Select region</title>
<style>
html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; background: transparent;
  cursor: crosshair; user-select: none; -webkit-user-select: none; }
#veil { position: fixed; inset: 0; background: #000; opacity: 0; transition: opacity 0.18s ease-out; }
body.shown #veil { opacity: 0.35; }
#box { position: fixed; display: none; box-sizing: border-box; border: 2px solid rgba(255, 255, 255, 0.9);
  background: rgba(255, 255, 255, 0.08); box-shadow: 0 0 0 100vmax rgba(0, 0, 0, 0.25); }
#hint { position: fixed; left: 0; right: 0; bottom: 20px; text-align: center; color: #fff; opacity: 0.8;
  font: 14px system-ui, -apple-system, "Segoe UI", sans-serif; pointer-events: none; }
body.closing #veil, body.closing #box, body.closing #hint { opacity: 0; transition: opacity 0.15s ease-in; }
</style>
</head>
<body>
<div id="veil"></div>
<div id="box"></div>
<div id="hint">Drag to select region &middot; Esc to cancel</div>
<script>
(function () {
  var veil = document.getElementById("veil");
  var box = document.getElementById("box");
  var start = null;
  var finished = false;
  requestAnimationFrame(function () { document.body.classList.add("shown"); });

  function rectTo(e) {
    return {
      x: Math.min(start.x, e.clientX), y: Math.min(start.y, e.clientY),
      w: Math.abs(e.clientX - start.x), h: Math.abs(e.clientY - start.y)
    };
  }
  function draw(r) {
    box.style.display = "block";
    box.style.left = r.x + "px";
    box.style.top = r.y + "px";
    box.style.width = r.w + "px";
    box.style.height = r.h + "px";
  }
  function emit(payload) {
    var shell = window.__CORVALT_SHELL__;
    if (!shell) return;
    if (typeof shell.emit === "function") {
      shell.emit("screen-region-selected", payload);
    } else {
      Promise.resolve(shell.invoke("plugin:event|emit", { event: "screen-region-selected", payload: payload }))
        .catch(function () {});
    }
  }
  function finish(result) {
    if (finished) return;
    finished = true;
    start = null;
    var sent = false;
    function send() {
      if (sent) return;
      sent = true;
      emit(result);
    }
    veil.addEventListener("transitionend", send);
    setTimeout(send, 200);
    document.body.classList.add("closing");
  }

  window.addEventListener("mousedown", function (e) {
    if (finished) return;
    start = { x: e.clientX, y: e.clientY };
    draw(rectTo(e));
    e.preventDefault();
  });
  window.addEventListener("mousemove", function (e) {
    if (start) draw(rectTo(e));
  });
  window.addEventListener("mouseup", function (e) {
    if (!start || finished) return;
    var r = rectTo(e);
    var scale = Number(window.__OVERLAY_SCALE__) || 1;
    var out = {
      x: Math.round(r.x * scale), y: Math.round(r.y * scale),
      width: Math.round(r.w * scale), height: Math.round(r.h * scale)
    };
    finish(out.width > 2 && out.height > 2 ? out : null);
  });
  window.addEventListener("keydown", function (e) {
    if (e.key === "Escape") finish(null);
  });
})();
</script>
</body>
</html>
)HTML";

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  return true;
}

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode(text)); }

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom blocks until the pool is ready and never fails for 16 bytes otherwise.
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

common::Result<std::string> read_whole_file(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return common::fail(common::os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return common::fail(common::os_error_text(errno));
  // Read straight into a buffer of the file's size; a file that grows meanwhile is read on.
  std::string out(static_cast<size_t>(std::max<off_t>(info.st_size, 0)) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::os_error_text(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

// Text inside an inline script ends at "</script>" and changes meaning at "<!--"; the line
// separators end a string literal in older script engines.
std::string escape_for_script(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

common::Result<std::string> Registry::add(std::string ext_id, const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec)
    return common::fail(
        fmt::format("Extension page root {} cannot be used: {}", root.string(), common::os_error_text(ec)));
  std::lock_guard lock(mutex_);
  std::string token;
  do token = random_token();
  while (entries_.contains(token));
  entries_.emplace(token, Entry{std::move(ext_id), std::move(canonical)});
  return token;
}

std::optional<Entry> Registry::lookup(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<PageUrl> parse_ext_page_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  auto first_end = path.find('/');
  if (first_end == std::string_view::npos || path.substr(0, first_end) != kUrlSegment) return std::nullopt;
  auto rest = path.substr(first_end + 1);
  auto second_end = rest.find('/');
  if (second_end == std::string_view::npos) return PageUrl{std::string(rest), "index.html"};
  return PageUrl{std::string(rest.substr(0, second_end)), std::string(rest.substr(second_end + 1))};
}

std::optional<std::string> token_from_cookie(const Request& request) {
  if (!request.cookie || !visible_ascii(*request.cookie)) return std::nullopt;
  std::string_view rest = *request.cookie;
  while (true) {
    auto end = rest.find(';');
    auto part = trimmed(rest.substr(0, end));
    auto eq = part.find('=');
    if (trimmed(std::string_view(part).substr(0, eq)) == kCookieName) {
      if (eq == std::string::npos) return std::nullopt;
      auto value = trimmed(std::string_view(part).substr(eq + 1));
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string> token_from_referer(const Request& request) {
  if (!request.referer || !visible_ascii(*request.referer)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*request.referer);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize_path();
  std::string path(url.encoded_path());
  auto page = parse_ext_page_url(path);
  if (!page) return std::nullopt;
  return page->token;
}

std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    auto end = rest.find('&');
    auto pair = rest.substr(0, end);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      if (eq == std::string_view::npos || eq + 1 == pair.size()) return std::nullopt;
      std::string value(pair.substr(eq + 1));
      for (char& c : value)
        if (c == '+') c = ' ';
      return value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::string mime_type_for_path(const fs::path& path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> join_page_path(const fs::path& root, std::string_view file) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  // Two separators at the start name a network share.
  if (file.size() >= 2 && separator(file[0]) && separator(file[1])) return std::nullopt;
  fs::path out = root;
  bool first = true;
  size_t pos = 0;
  while (pos <= file.size()) {
    size_t end = pos;
    while (end < file.size() && !separator(file[end])) ++end;
    auto part = file.substr(pos, end - pos);
    bool drive = first && part.size() >= 2 && part[1] == ':' &&
                 ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (drive || part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    first = false;
    pos = end + 1;
  }
  return out;
}

std::string page_record(std::string_view ext_id, const std::optional<std::string>& locale, std::string_view ws_url) {
  nlohmann::ordered_json record;
  record["extId"] = std::string(ext_id);
  record["locale"] = locale ? nlohmann::ordered_json(*locale) : nlohmann::ordered_json(nullptr);
  record["wsUrl"] = std::string(ws_url);
  return escape_for_script(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

common::Result<std::string> inject_ext_page_globals(std::string_view html, std::string_view ext_id,
                                                    const std::optional<std::string>& locale, std::string_view ws_url) {
  if (!common::valid_utf8(html)) return common::fail("Extension page HTML is not valid UTF-8");
  std::string script =
      fmt::format("<script>window.__CORVALT_EXT_PAGE__ = {};</script>", page_record(ext_id, locale, ws_url));
  std::string out(html);
  auto head = out.find("</head>");
  out.insert(head == std::string::npos ? 0 : head, script);
  return out;
}

Response error_response(int status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain"}}, std::move(text)};
}

Response serve_ext_page(const Request& request, const Registry& registry, std::string_view ws_url) {
  std::string path = request.path.empty() ? "/" : request.path;
  std::string token;
  std::string file;
  bool from_url = false;
  if (auto page = parse_ext_page_url(path)) {
    token = std::move(page->token);
    file = std::move(page->file);
    from_url = true;
  } else {
    auto found = token_from_cookie(request);
    if (!found) found = token_from_referer(request);
    auto first = path.find_first_not_of('/');
    file = first == std::string::npos ? std::string() : path.substr(first);
    if (!found || found->empty() || file.empty()) return error_response(404, "Invalid extension page URL");
    token = std::move(*found);
  }
  auto entry = registry.lookup(token);
  if (!entry) return error_response(404, fmt::format("Extension page token '{}' is not registered", token));
  auto joined = join_page_path(entry->root, file);
  if (!joined) return error_response(400, "Invalid extension page path");
  std::error_code ec;
  fs::path canonical = fs::canonical(*joined, ec);
  if (ec) return error_response(404, "File not found: " + common::os_error_text(ec));
  if (!starts_with_components(canonical, entry->root)) {
    return error_response(403, "Extension page request escaped the page root");
  }
  std::string type = mime_type_for_path(canonical);
  auto bytes = read_whole_file(canonical);
  if (!bytes) return error_response(404, "File not found: " + bytes.error());
  std::string body = std::move(*bytes);
  if (type.starts_with("text/html")) {
    auto injected = inject_ext_page_globals(body, entry->ext_id, query_param(request.query, "locale"), ws_url);
    if (!injected) return error_response(503, injected.error());
    body = std::move(*injected);
  }
  Response response{200, {{"Content-Type", type}, {"Access-Control-Allow-Origin", "*"}}, std::move(body)};
  if (from_url) {
    response.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; SameSite=Strict", kCookieName, token));
  }
  return response;
}

Response serve_screen_overlay_page(const Request&) {
  return Response{
      200, {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "*"}}, std::string(kOverlayPage)};
}

}  // namespace tevra::ext_page
