#include "lib/ext_page.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tevra::ext_page {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;
using test_support::write_file;

constexpr const char* kWs = "ws://127.0.0.1:4000";

TEST(ExtPageUrl, ParsesTokenAndFile) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;
  };
  for (const auto& c : std::vector<Case>{
           {"/__ext_page__/abc", {{"abc", "index.html"}}},
           {"/__ext_page__/abc/", {{"abc", ""}}},
           {"///__ext_page__/abc/js/app.js", {{"abc", "js/app.js"}}},
           {"/__ext_page__/abc/a%20b/../c", {{"abc", "a%20b/../c"}}},
           {"/__ext_page__//x.js", {{"", "x.js"}}},
           {"/__ext_page__/", {{"", "index.html"}}},
           {"/__ext_page__", std::nullopt},
           {"/__EXT_PAGE__/abc", std::nullopt},
           {"/app.js", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = parse_ext_page_url(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->token, c.want->first) << c.path;
      EXPECT_EQ(got->file, c.want->second) << c.path;
    }
  }
}

TEST(ExtPageUrl, TokenFromCookieAndReferer) {
  struct Case {
    std::optional<std::string> cookie;
    std::optional<std::string> referer;
    std::optional<std::string> from_cookie;
    std::optional<std::string> from_referer;
  };
  for (const auto& c : std::vector<Case>{
           {"corvalt-ext-page-token=abc", "ext-page://localhost/__ext_page__/abc/index.html", "abc", "abc"},
           {"a=1; corvalt-ext-page-token = abc ;b=2", "ext-page://localhost/__ext_page__/abc", "abc", "abc"},
           {"\tcorvalt-ext-page-token=abc\t", "ext-page://localhost/x/../__ext_page__/abc/", "abc", "abc"},
           {"corvalt-ext-page-token=a=b", "http://h:1/__ext_page__/t%20u/x?y#z", "a=b", "t%20u"},
           // bytes outside visible ASCII spoil the whole header
           {"corvalt-ext-page-token=ab\xc3\xa9", "ext-page://localhost/__ext_page__/ab\xc3\xa9/", std::nullopt,
            std::nullopt},
           {"corvalt-ext-page-token=ab\x01", "ext-page://localhost/__ext_page__/ab\x01/", std::nullopt, std::nullopt},
           // an empty value, a name without value, the first part decides
           {"corvalt-ext-page-token=", "/__ext_page__/abc/index.html", std::nullopt, std::nullopt},
           {"corvalt-ext-page-token", "ext-page://localhost/app.js", std::nullopt, std::nullopt},
           {"corvalt-ext-page-token=; corvalt-ext-page-token=abc", "not a url", std::nullopt, std::nullopt},
           {"x=1;corvalt-ext-page-token=late", std::nullopt, "late", std::nullopt},
           {"other=abc", std::nullopt, std::nullopt, std::nullopt},
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       }) {
    Request r{.path = "/app.js", .query = std::nullopt, .cookie = c.cookie, .referer = c.referer};
    EXPECT_EQ(token_from_cookie(r), c.from_cookie) << c.cookie.value_or("(none)");
    EXPECT_EQ(token_from_referer(r), c.from_referer) << c.referer.value_or("(none)");
  }
}

TEST(ExtPageUrl, QueryParam) {
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"locale=zh+CN", "zh CN"},
                                         {"locale=", std::nullopt},
                                         {"locale", std::nullopt},
                                         {"lang=x&locale=tr", "tr"},
                                         {"locale=a&locale=b", "a"},
                                         {"xlocale=1&locale=%41", "%41"},
                                         {"locale&locale=de", std::nullopt},
                                         {"", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(query_param(c.query, "locale"), c.want) << c.query.value_or("(none)");
  }
}

TEST(ExtPageFiles, MimeTypes) {
  for (const auto& [file, want] : std::vector<std::pair<std::string, std::string>>{
           {"/r/index.html", "text/html; charset=utf-8"},
           {"/r/a.htm", "text/html; charset=utf-8"},
           {"/r/page.HTML", "application/octet-stream"},
           {"/r/m.mjs", "application/javascript"},
           {"/r/x.js.map", "application/json"},
           {"/r/f.woff2", "font/woff2"},
           {"/r/a%20b.txt", "text/plain; charset=utf-8"},
           {"/r/README", "application/octet-stream"},
           {"/r/.txt", "application/octet-stream"},
           {"/r/trailing.", "application/octet-stream"},
       }) {
    EXPECT_EQ(mime_type_for_path(file), want) << file;
  }
}

TEST(ExtPageFiles, JoinPagePath) {
  fs::path root = "/srv/page";
  struct Case {
    std::string file;
    std::optional<fs::path> want;
  };
  for (const auto& c : std::vector<Case>{
           {"app.js", root / "app.js"},
           {"js/app.js", root / "js" / "app.js"},
           {"js\\app.js", root / "js" / "app.js"},
           {"/js//./app.js", root / "js" / "app.js"},
           {"\\app.js", root / "app.js"},
           {"a%20b.txt", root / "a%20b.txt"},
           {"", root},
           {"js/../secret.txt", std::nullopt},
           {"..", std::nullopt},
           {"js\\..\\x", std::nullopt},
           {"C:/Windows/win.ini", std::nullopt},
           {"c:win.ini", std::nullopt},
           {"//server/share/x", std::nullopt},
           {"\\\\server\\share", std::nullopt},
       }) {
    EXPECT_EQ(join_page_path(root, c.file), c.want) << c.file;
  }
}

TEST(ExtPageRecord, EscapesWhatWouldEndTheScript) {
  EXPECT_EQ(page_record("ext.demo", std::nullopt, kWs),
            R"({"extId":"ext.demo","locale":null,"wsUrl":"ws://127.0.0.1:4000"})");
  auto hostile = std::string("</script><script>x()</script>");
  auto record = page_record("e<!--&", hostile, "ws://h\xe2\x80\xa8\xe2\x80\xa9");
  EXPECT_EQ(record,
            R"({"extId":"e\u003c!--\u0026","locale":"\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e",)"
            R"("wsUrl":"ws://h\u2028\u2029"})");
  // The page reads the same texts back.
  auto parsed = nlohmann::json::parse(record);
  EXPECT_EQ(parsed["extId"], "e<!--&");
  EXPECT_EQ(parsed["locale"], hostile);
  EXPECT_EQ(parsed["wsUrl"], "ws://h\xe2\x80\xa8\xe2\x80\xa9");
}

TEST(ExtPageRecord, InjectsBeforeTheFirstHeadEndOrAtTheStart) {
  std::string script = R"(<script>window.__CORVALT_EXT_PAGE__ = {"extId":"e","locale":"tr","wsUrl":"w"};</script>)";
  EXPECT_EQ(*inject_ext_page_globals("<head><x></head><p></head>", "e", "tr", "w"),
            "<head><x>" + script + "</head><p></head>");
  EXPECT_EQ(*inject_ext_page_globals("<HEAD></HEAD>body", "e", "tr", "w"), script + "<HEAD></HEAD>body");
  auto bad = inject_ext_page_globals("<head>\xff</head>", "e", "tr", "w");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Extension page HTML is not valid UTF-8");
}

TEST(ExtPageRegistry, RandomTokensAndCanonicalRoots) {
  test_support::TempDir dir;
  fs::create_directories(dir / "root" / "sub");
  fs::create_directory_symlink(dir / "root", dir / "link");
  Registry registry;
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    auto token = registry.add("ext.demo", dir.path() / "link" / "sub" / "..");
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(token->size(), 32u);
    EXPECT_TRUE(std::all_of(token->begin(), token->end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << *token;
    tokens.insert(*token);
    auto entry = registry.lookup(*token);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->root, fs::canonical(dir / "root"));
    EXPECT_EQ(entry->ext_id, "ext.demo");
  }
  EXPECT_EQ(tokens.size(), 50u);
  EXPECT_FALSE(registry.lookup("abc").has_value());
  auto missing = registry.add("ext.demo", dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

class ExtPageServe : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root_ / "index.html", "<html><head><title>t</title></head><body></body></html>");
    write_file(root_ / "app.js", "document.title = 'app';");
    write_file(root_ / "a%20b.txt", "spaced");
    write_file(root_ / "sub" / "bare.html", "<p>no head</p>");
    write_file(root_ / "page.HTML", "<head></head>");
    write_file(root_ / "bad.html", "<head>\xc3\x28</head>");
    write_file(dir_ / "outside.txt", "secret");
    fs::create_symlink(dir_ / "outside.txt", root_ / "out.txt");
    auto added = registry_.add("ext.demo", root_);
    ASSERT_TRUE(added.ok()) << added.error();
    token_ = *added;
  }

  Response get(std::string path, std::optional<std::string> cookie = std::nullopt,
               std::optional<std::string> referer = std::nullopt, std::optional<std::string> query = std::nullopt) {
    return serve_ext_page(Request{std::move(path), std::move(query), std::move(cookie), std::move(referer)}, registry_,
                          kWs);
  }
  std::string page(const std::string& file = "") {
    return "/__ext_page__/" + token_ + (file.empty() ? "" : "/") + file;
  }
  std::string script(const std::string& locale = "null") {
    return R"(<script>window.__CORVALT_EXT_PAGE__ = {"extId":"ext.demo","locale":)" + locale +
           R"(,"wsUrl":"ws://127.0.0.1:4000"};</script>)";
  }

  test_support::TempDir dir_;
  fs::path root_ = dir_ / "root";
  Registry registry_;
  std::string token_;
};

TEST_F(ExtPageServe, FailuresArePlainTextWithoutCookieOrCors) {
  std::string cookie = "corvalt-ext-page-token=" + token_;
  struct Case {
    Response response;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {get("/app.js"), 404, "Invalid extension page URL"},
           {get("/", cookie), 404, "Invalid extension page URL"},
           {get("///", std::nullopt, "ext-page://localhost" + page("index.html")), 404, "Invalid extension page URL"},
           {get("/app.js", "corvalt-ext-page-token="), 404, "Invalid extension page URL"},
           {get("/__ext_page__//app.js"), 404, "Extension page token '' is not registered"},
           {get("/__ext_page__/abc"), 404, "Extension page token 'abc' is not registered"},
           {get("/app.js", "corvalt-ext-page-token=abc"), 404, "Extension page token 'abc' is not registered"},
           {get(page("../outside.txt")), 400, "Invalid extension page path"},
           {get("/sub/../app.js", cookie), 400, "Invalid extension page path"},
           {get(page("C:/app.js")), 400, "Invalid extension page path"},
           {get(page("missing.js")), 404, "File not found: No such file or directory (os error 2)"},
           {get(page("a b.txt")), 404, "File not found: No such file or directory (os error 2)"},
           {get(page() + "/"), 404, "File not found: Is a directory (os error 21)"},
           {get(page("sub")), 404, "File not found: Is a directory (os error 21)"},
           {get(page("out.txt")), 403, "Extension page request escaped the page root"},
           {get(page("bad.html")), 503, "Extension page HTML is not valid UTF-8"},
       }) {
    EXPECT_EQ(c.response.status, c.status) << c.body;
    EXPECT_EQ(c.response.body, c.body);
    EXPECT_EQ(c.response.headers, (Headers{{"Content-Type", "text/plain"}})) << c.body;
  }
}

TEST_F(ExtPageServe, TokenUrlServesIndexAndSetsTheCookie) {
  auto r = get(page(), std::nullopt, std::nullopt, "theme=dark&locale=zh+CN");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                {"Access-Control-Allow-Origin", "*"},
                                {"Set-Cookie", "corvalt-ext-page-token=" + token_ + "; Path=/; SameSite=Strict"}}));
  EXPECT_EQ(r.body, "<html><head><title>t</title>" + script(R"("zh CN")") + "</head><body></body></html>");

  auto spaced = get(page("a%20b.txt"));
  EXPECT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.body, "spaced");
  EXPECT_EQ(spaced.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(spaced.header("Set-Cookie").has_value());

  auto bare = get(page("sub/bare.html"));
  EXPECT_EQ(bare.body, script() + "<p>no head</p>");
  auto upper = get(page("page.HTML"));
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(upper.body, "<head></head>");
}

TEST_F(ExtPageServe, RootRelativeFilesThroughCookieOrReferer) {
  Headers js{{"Content-Type", "application/javascript"}, {"Access-Control-Allow-Origin", "*"}};
  for (const auto& r : {get("/app.js", "lang=en; corvalt-ext-page-token=" + token_),
                        get("/app.js", std::nullopt, "ext-page://localhost" + page("index.html")),
                        get("//app.js", "corvalt-ext-page-token=bogus\x7f", "ext-page://localhost" + page())}) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers, js);
    EXPECT_EQ(r.body, "document.title = 'app';");
  }
  // The cookie wins over the Referer.
  EXPECT_EQ(get("/app.js", "corvalt-ext-page-token=abc", "ext-page://localhost" + page()).status, 404);
}

TEST(ScreenOverlayPage, AnyPathGetsThePage) {
  for (const auto& path : {"/", "", "/x/y.js", "/__ext_page__/abc"}) {
    auto r = serve_screen_overlay_page(Request{path, "a=b", std::nullopt, std::nullopt});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "*"}}));
    EXPECT_NE(r.body.find("Drag to select region &middot; Esc to cancel"), std::string::npos);
    EXPECT_NE(r.body.find("screen-region-selected"), std::string::npos);
  }
}

}  // namespace
}  // namespace tevra::ext_page
