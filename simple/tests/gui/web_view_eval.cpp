#include "gui/web_view_eval.h"

#include "gui/gui_env.h"

namespace tevra_gui {

GtkWidget* show_in_window(WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  return window;
}

bool load_and_wait(WebKitWebView* view, const std::string& uri) {
  webkit_web_view_load_uri(view, uri.c_str());
  return pump_until([&] {
    const char* now = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && now != nullptr && uri == now &&
           eval_js(view, "document.readyState") == R"("complete")";
  });
}

std::string eval_js(WebKitWebView* view, const std::string& expression) {
  struct State {
    bool done = false;
    std::string json;
  } state;
  webkit_web_view_evaluate_javascript(
      view, expression.c_str(), static_cast<gssize>(expression.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          s->json = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          s->json = std::string("error: ") + (error != nullptr ? error->message : "");
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  pump_until([&] { return state.done; });
  return state.json;
}

}  // namespace tevra_gui
