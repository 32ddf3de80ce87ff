#pragma once
// How the shell's web engine is set up for its page: a flat settings page on the loopback that
// receives Core's events many times a second and shows few of them. The engine is kept lean: no
// GPU compositing, no memory cache beyond the open page, no media stack, and its processes give
// memory back once they grow past what the page needs.

#include <webkit2/webkit2.h>

namespace tevra::web_profile {

// The engine's settings that it and its processes read from the environment (the web process
// inherits the shell's). Call at the start of the program, while it has one thread: setting the
// environment is not thread-safe. A value the user set stays.
void set_engine_environment();

// A web context on the given data manager with the page's cache model and the web process's
// memory limits. Call before any web view exists: the limits apply to processes started later.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data);

// The view's settings: painting without GPU compositing, and off what the page never uses (the
// back-forward cache, WebGL, media, the inspector).
WebKitSettings* new_page_settings();

}  // namespace tevra::web_profile
