// The web engine as the shell sets it up for its page: the engine takes every limit and setting
// as given, and the page keeps what it uses while what it never uses stays off.
#include "lib/web_profile.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/gui_env.h"
#include "gui/web_view_eval.h"

namespace tevra::web_profile {
namespace {

constexpr const char* kScheme = "profile-test";

// Every warning or critical the engine logs while the profile is applied; the engine reports a
// value it refuses that way and goes on with its default.
class EngineComplaints {
 public:
  EngineComplaints() { previous_ = g_log_set_default_handler(&EngineComplaints::on_log, this); }
  ~EngineComplaints() { g_log_set_default_handler(previous_, nullptr); }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return;
    static_cast<EngineComplaints*>(data)->messages_.push_back(std::string(domain != nullptr ? domain : "") + ": " +
                                                              message);
  }
  GLogFunc previous_;
  std::vector<std::string> messages_;
};

class WebProfile : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_STARTED(tevra_gui::display_not_started()); }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    tevra_gui::pump();
  }

  // A view built as the shell builds its own, showing one page from its own scheme (a secure
  // origin, as the shell's page has).
  void open_view() {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = new_web_context(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        [](WebKitURISchemeRequest* request, gpointer) {
          static const std::string kPage =
              "<html><body><canvas id='c'></canvas><script>window.ran = true;</script>"
              "</body></html>";
          GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), kPage.size(), nullptr);
          webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
          g_object_unref(stream);
        },
        nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
    WebKitSettings* settings = new_page_settings();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    window_ = tevra_gui::show_in_window(view_);
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(WebProfile, EngineTakesEveryLimitAndSetting) {
  EngineComplaints complaints;
  open_view();
  ASSERT_TRUE(tevra_gui::load_and_wait(view_, std::string(kScheme) + "://localhost/"));
  EXPECT_EQ(complaints.messages(), std::vector<std::string>{});
}

TEST_F(WebProfile, PageKeepsScriptsAndStorageWithoutGpuFeatures) {
  open_view();
  const std::string page = std::string(kScheme) + "://localhost/";
  ASSERT_TRUE(tevra_gui::load_and_wait(view_, page));
  EXPECT_EQ(tevra_gui::eval_js(view_, "window.ran === true"), "true");
  // Settings such as the theme and favourites live in the page's local storage.
  EXPECT_EQ(tevra_gui::eval_js(view_, "localStorage.setItem('light.theme', 'dark'), window.earlier = 1"), "1");
  // Another document of the same origin.
  ASSERT_TRUE(tevra_gui::load_and_wait(view_, page + "again"));
  EXPECT_EQ(tevra_gui::eval_js(view_, "typeof window.earlier"), R"("undefined")");
  EXPECT_EQ(tevra_gui::eval_js(view_, "localStorage.getItem('light.theme')"), R"("dark")");
  EXPECT_EQ(tevra_gui::eval_js(view_, "document.getElementById('c').getContext('webgl') === null"), "true");
  EXPECT_EQ(tevra_gui::eval_js(view_, "typeof window.AudioContext"), R"("undefined")");
}

}  // namespace
}  // namespace tevra::web_profile
