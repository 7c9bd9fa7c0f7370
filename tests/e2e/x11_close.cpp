/*
 * Opens a connection of its own to the display, sends the window one close request and
 * disconnects.
 */
#include "x11_close.h"

#include <X11/Xlib.h>

namespace pavo::testing {

bool send_close_request(const std::string& name, unsigned long window) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // Flushes the request and waits until the server has processed it, before the connection goes
  // away.
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace pavo::testing
