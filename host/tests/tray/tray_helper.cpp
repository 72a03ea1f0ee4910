// Stands in for a system tray under Xvfb: owns _NET_SYSTEM_TRAY_S0 (which is
// all Qt asks of a tray) and prints "dock N" for each dock request it gets.
// Like a tray it shows the docked icon in a slot of its own, at the screen's
// bottom-right corner where no window of the program lies, and prints
// "icon <window id>" so that a test can click it. It prints "ready" once it
// owns the selection and has announced itself, after "manager <window id>",
// the owner window its announcement names, and releases the selection when
// its standard input closes.
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

// An icon window that went away before it was shown is no reason to stop.
static int ignoreError(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) return 2;
  const Window root = DefaultRootWindow(display);
  const Window owner = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom manager = XInternAtom(display, "MANAGER", False);
  XSetSelectionOwner(display, selection, owner, CurrentTime);
  if (XGetSelectionOwner(display, selection) != owner) return 3;
  XSetErrorHandler(ignoreError);

  // Clients that wait for a tray learn of it from this announcement.
  XEvent announce;
  memset(&announce, 0, sizeof announce);
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = manager;
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = (long)selection;
  announce.xclient.data.l[2] = (long)owner;
  XSendEvent(display, root, False, StructureNotifyMask, &announce);
  // Sent, not only queued: a client that connects after "ready" never gets it.
  XSync(display, False);
  printf("manager %lu\nready\n", (unsigned long)owner);
  fflush(stdout);

  const int screen = DefaultScreen(display);
  const int slotSize = 24;
  XSetWindowAttributes slotAttributes;
  memset(&slotAttributes, 0, sizeof slotAttributes);
  slotAttributes.override_redirect = True;
  const Window slot = XCreateWindow(display, root, DisplayWidth(display, screen) - slotSize,
                                    DisplayHeight(display, screen) - slotSize, slotSize, slotSize, 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &slotAttributes);

  int docks = 0;
  const int x = ConnectionNumber(display);
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      // Opcode 0 is SYSTEM_TRAY_REQUEST_DOCK.
      if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0) {
        printf("dock %d\n", ++docks);
        const Window icon = (Window)event.xclient.data.l[2];
        if (icon != None) {
          // Back to the root, not destroyed, when the helper goes first.
          XAddToSaveSet(display, icon);
          XReparentWindow(display, icon, slot, 0, 0);
          XResizeWindow(display, icon, slotSize, slotSize);
          XMapRaised(display, slot);
          XMapWindow(display, icon);
          XSync(display, False);
          printf("icon %lu\n", (unsigned long)icon);
        }
        fflush(stdout);
      }
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(x, &readable);
    FD_SET(STDIN_FILENO, &readable);
    if (select(x + 1, &readable, NULL, NULL, NULL) < 0) break;
    if (FD_ISSET(STDIN_FILENO, &readable)) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  XSetSelectionOwner(display, selection, None, CurrentTime);
  XDestroyWindow(display, slot);
  XDestroyWindow(display, owner);
  XCloseDisplay(display);
  return 0;
}
