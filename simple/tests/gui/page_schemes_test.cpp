// The page schemes in a real web view: extension pages by token, the injected record, and the
// region page handing its result to the shell's bridge.
#include "lib/page_schemes.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/gui_env.h"
#include "gui/web_view_eval.h"
#include "lib/bridge.h"
#include "support/temp_dir.h"

namespace tevra::page_schemes {
namespace {

using tevra_gui::pump_until;
namespace fs = std::filesystem;

constexpr const char* kWs = "ws://127.0.0.1:4000";
const std::string kHostile = "</script><script>x()</script>";

class WebViewPages : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_STARTED(tevra_gui::display_not_started());
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_page_schemes(context, registry_, kWs);
    // A page whose body is the record written with a locale that would end a plain script.
    webkit_web_context_register_uri_scheme(
        context, "test-body",
        [](WebKitURISchemeRequest* request, gpointer) {
          auto body = ext_page::inject_ext_page_globals(
              "<html><head><script>window.ran = 0; function x() { window.ran++; }</script></head><body></body></html>",
              "ext.demo", kHostile, kWs);
          std::string bytes = body.ok() ? *body : body.error();
          GInputStream* stream =
              g_memory_input_stream_new_from_data(g_strdup(bytes.c_str()), static_cast<gssize>(bytes.size()), g_free);
          webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), "text/html");
          g_object_unref(stream);
        },
        nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tevraShell", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tevraShell", G_CALLBACK(&WebViewPages::on_message),
                     this);
    add_script(content, "window.__OVERLAY_SCALE__ = 2;");
    add_script(content, bridge::init_script("test-token", "test"));
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    window_ = tevra_gui::show_in_window(view_);
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    tevra_gui::pump();
  }

  static void add_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebViewPages*>(data);
    char* text = jsc_value_to_string(value);
    self->messages_.push_back(nlohmann::json::parse(text, nullptr, false));
    g_free(text);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":null})");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }

  void load(const std::string& uri) { ASSERT_TRUE(tevra_gui::load_and_wait(view_, uri)) << uri; }
  std::string eval(const std::string& expression) { return tevra_gui::eval_js(view_, expression); }

  test_support::TempDir dir_;
  ext_page::Registry registry_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<nlohmann::json> messages_;
};

TEST_F(WebViewPages, TokenUrlLoadsIndexWhichLoadsRootRelativeScript) {
  test_support::write_file(dir_ / "page" / "index.html",
                           "<html><head><script src=\"/app.js\"></script></head><body>page</body></html>");
  test_support::write_file(dir_ / "page" / "app.js", "window.appLoaded = true;");
  auto token = registry_.add("ext.demo", dir_ / "page");
  ASSERT_TRUE(token.ok()) << token.error();
  load("ext-page://localhost/__ext_page__/" + *token + "?locale=tr");
  EXPECT_EQ(eval("window.appLoaded === true"), "true");
  EXPECT_EQ(nlohmann::json::parse(eval("window.__CORVALT_EXT_PAGE__")),
            (nlohmann::json{{"extId", "ext.demo"}, {"locale", "tr"}, {"wsUrl", kWs}}));
  // Extension pages never get the shell's bridge.
  EXPECT_EQ(eval("typeof window.__CORVALT_SHELL__"), R"("undefined")");
}

TEST_F(WebViewPages, EmptyRegistryAnswersNotRegistered) {
  load("ext-page://localhost/__ext_page__/abc");
  EXPECT_EQ(eval("document.body.textContent.trim()"), R"("Extension page token 'abc' is not registered")");
}

TEST_F(WebViewPages, HostileLocaleIsReadBackAndRunsNoScript) {
  load("test-body://localhost/");
  EXPECT_EQ(eval("window.ran"), "0");
  EXPECT_EQ(nlohmann::json::parse(eval("window.__CORVALT_EXT_PAGE__.locale")), kHostile);
}

TEST_F(WebViewPages, OverlayPageEmitsOneScaledRegionOrNull) {
  struct Case {
    std::string actions;
    nlohmann::json payload;
  };
  const std::string mouse = "const m = (t, x, y) => window.dispatchEvent(new MouseEvent(t, {clientX: x, clientY: y}));";
  for (const auto& c : std::vector<Case>{
           {"m('mousedown', 10, 20); m('mousemove', 30, 40); m('mouseup', 60, 45);",
            {{"x", 20}, {"y", 40}, {"width", 100}, {"height", 50}}},
           {"m('mousedown', 100, 80); m('mouseup', 40, 20);", {{"x", 80}, {"y", 40}, {"width", 120}, {"height", 120}}},
           {"m('mousedown', 10, 10); m('mouseup', 11, 60);", nullptr},  // 2 x 100 after scaling
           {"m('mousedown', 10, 10); window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));", nullptr},
       }) {
    messages_.clear();
    load("screen-overlay://localhost/any/path.js?x=1");
    EXPECT_EQ(eval("document.getElementById('hint').textContent"), R"("Drag to select region · Esc to cancel")");
    eval("(() => { " + mouse + c.actions + " })()");
    ASSERT_TRUE(pump_until([&] { return !messages_.empty(); })) << c.actions;
    // A late second emit would show up while the page finishes its fade.
    eval("new Promise((resolve) => setTimeout(resolve, 300))");
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(messages_.size(), 1u) << c.actions;
    const auto& m = messages_[0];
    EXPECT_EQ(m["token"], "test-token");
    EXPECT_EQ(m["cmd"], "plugin:event|emit");
    EXPECT_EQ(m["args"], (nlohmann::json{{"event", "screen-region-selected"}, {"payload", c.payload}})) << c.actions;
  }
}

}  // namespace
}  // namespace tevra::page_schemes
