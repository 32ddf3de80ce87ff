#pragma once
// Opening X connections from several threads at once. libxcb finds the authority file through
// libXau, which, when XAUTHORITY is unset (as under startx or Xvfb), builds the default file name
// in one process-wide buffer that it frees and rewrites on each call: two threads connecting
// together race on it. Two guards, for the two kinds of connection:
// - Core's own XCB connections go through connect_x, one at a time.
// - Libraries that connect on their own (GTK opening its display, its accessibility bridge) are
//   made safe by name_x_authority_file at process start, which puts the default name into
//   XAUTHORITY so that libXau reads it from there and never writes its buffer. Holding a lock
//   across such a library's initialisation instead would stall every other connect (a client's
//   display list among them) for as long as that initialisation takes.

#include <optional>
#include <string>

struct xcb_connection_t;

namespace platform {

// The authority file libXau falls back to without XAUTHORITY, from the value of HOME; none
// without HOME (libXau then uses no file either).
std::optional<std::string> default_x_authority_file(const char* home);

// Sets XAUTHORITY to default_x_authority_file when it is unset; the file libXau uses is the same
// either way, for this process and the children that inherit its environment. It changes the
// environment, so call it before the process starts any thread.
void name_x_authority_file();

// xcb_connect, one at a time across the process: `display` null or empty for $DISPLAY; `screen`
// receives the preferred screen number when not null. Like xcb_connect, never null: check
// xcb_connection_has_error and xcb_disconnect the result either way.
xcb_connection_t* connect_x(const char* display, int* screen);

}  // namespace platform
