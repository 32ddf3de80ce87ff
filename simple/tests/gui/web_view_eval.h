#pragma once
// Driving a web view from a test: show it, load a page and read a script's value, running the
// main loop meanwhile.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tevra_gui {

// A shown 400 x 300 window holding the view; the caller destroys it.
GtkWidget* show_in_window(WebKitWebView* view);

// Loads the address and waits until the document has loaded; false when it never did.
bool load_and_wait(WebKitWebView* view, const std::string& uri);

// The expression's value as JSON text ("undefined" for none, "error: ..." when it threw).
std::string eval_js(WebKitWebView* view, const std::string& expression);

}  // namespace tevra_gui
