/* Finds the top-level window titled argv[2] on $DISPLAY and acts on it:
 *   close    send WM_DELETE_WINDOW, as a window manager does for the close button
 *   destroy  destroy it from this client, as `xdotool windowclose` does
 *   viewable exit 0 when it is mapped and viewable
 *   iconify  ask for it to be minimised (unmaps it without a window manager)
 *   size     print its width and height ("800x600")
 *   drag X Y DX DY
 *            press the first button at (X, Y) of the window (negative: from its right or bottom
 *            edge), move the pointer by (DX, DY) and release it, through XTest as a user would
 * Exit 2 when no such window exists, 1 when the state does not hold. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Windows of other clients may go while the tree is walked; a request on one that went is no
 * reason to end the tool (Xlib's default handler would, with exit code 1). */
static int ignore_error(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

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

/* Gives the toolkit time to see each step as a separate event, as a hand would. */
static void step(Display* d) {
  XSync(d, False);
  usleep(100 * 1000);
}

static int drag(Display* d, Window w, int x, int y, int dx, int dy) {
  int ignored;
  if (!XTestQueryExtension(d, &ignored, &ignored, &ignored, &ignored)) return 3;
  XWindowAttributes a;
  Window child;
  int left, top;
  if (!XGetWindowAttributes(d, w, &a) || !XTranslateCoordinates(d, w, a.root, 0, 0, &left, &top, &child)) return 1;
  int px = left + (x < 0 ? a.width + x : x);
  int py = top + (y < 0 ? a.height + y : y);
  XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
  step(d);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  step(d);
  for (int i = 1; i <= 4; ++i) {
    XTestFakeMotionEvent(d, -1, px + dx * i / 4, py + dy * i / 4, CurrentTime);
    step(d);
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  step(d);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 3;
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 3;
  XSetErrorHandler(ignore_error);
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
  } else if (strcmp(argv[1], "destroy") == 0) {
    XDestroyWindow(d, w);
  } else if (strcmp(argv[1], "viewable") == 0) {
    rc = is_viewable(d, w) ? 0 : 1;
  } else if (strcmp(argv[1], "iconify") == 0) {
    XIconifyWindow(d, w, DefaultScreen(d));
    XUnmapWindow(d, w);
  } else if (strcmp(argv[1], "size") == 0) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a))
      rc = 1;
    else
      printf("%dx%d\n", a.width, a.height);
  } else if (strcmp(argv[1], "drag") == 0 && argc == 7) {
    rc = drag(d, w, atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
  } else {
    rc = 3;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return rc;
}
