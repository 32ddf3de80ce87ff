#pragma once
// Opening X connections from several threads at once. libxcb finds the authority file through
// libXau, which keeps the file's name in one process-wide buffer that it frees and rewrites on each
// call: two threads connecting together race on it (when XAUTHORITY is unset, as under startx or
// Xvfb). Every X connection of the process is therefore opened under one lock: XCB users call
// connect_x, others (GTK opening its display) hold x_connect_lock while they connect.

#include <mutex>

struct xcb_connection_t;

namespace platform {

// The lock every X connect of the process is made under; held only while connecting.
std::unique_lock<std::mutex> x_connect_lock();

// xcb_connect under that lock: `display` null or empty for $DISPLAY; `screen` receives the
// preferred screen number when not null. Like xcb_connect, never null: check
// xcb_connection_has_error and xcb_disconnect the result either way.
xcb_connection_t* connect_x(const char* display, int* screen);

}  // namespace platform
