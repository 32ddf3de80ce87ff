/* Finds the top-level window titled argv[2] on $DISPLAY and acts on it:
 *   close    send WM_DELETE_WINDOW, as a window manager does for the close button
 *   viewable exit 0 when it is mapped and viewable
 *   iconify  ask for it to be minimised (unmaps it without a window manager)
 * Exit 2 when no such window exists, 1 when the state does not hold. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int is_viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

/* Other programs (Core's own toolkit windows among them) may hold hidden windows of the same
 * title, so a first pass looks only at viewable ones. */
static Window find(Display* d, Window w, const char* title, int viewable_only) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name != NULL) {
    int match = strcmp(name, title) == 0;
    XFree(name);
    if (match && (!viewable_only || is_viewable(d, w))) return w;
  }
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) found = find(d, children[i], title, viewable_only);
  if (children) XFree(children);
  return found;
}

int main(int argc, char** argv) {
  if (argc < 3) return 3;
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 3;
  Window w = find(d, DefaultRootWindow(d), argv[2], 1);
  if (w == 0) w = find(d, DefaultRootWindow(d), argv[2], 0);
  if (w == 0) return 2;
  int rc = 0;
  if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
  } else if (strcmp(argv[1], "viewable") == 0) {
    rc = is_viewable(d, w) ? 0 : 1;
  } else if (strcmp(argv[1], "iconify") == 0) {
    XIconifyWindow(d, w, DefaultScreen(d));
    XUnmapWindow(d, w);
  } else {
    rc = 3;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return rc;
}
