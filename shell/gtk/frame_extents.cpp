/*
 * Asks the X11 window manager how wide a frame it will draw around a window: it sends a
 * _NET_REQUEST_FRAME_EXTENTS client message to the root window, then polls the window's
 * _NET_FRAME_EXTENTS property until it appears. On a non-X11 window, or a build without X11, it
 * returns nothing.
 */
#include "shell/gtk/frame_extents.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

namespace shell {

std::optional<FrameExtents> requested_frame_extents(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gw);
  GdkScreen* screen = gdk_window_get_screen(gw);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  ::Window xid = GDK_WINDOW_XID(gw);
  Atom request = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  Atom extents = gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = request;
  event.xclient.format = 32;
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Up to 50 reads, 2 ms apart, give the manager about 100 ms to set the property. XSync flushes
  // the request first, so each read sees the property as the server holds it then.
  for (int attempt = 0; attempt < 50; ++attempt) {
    XSync(x, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, xid, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      std::optional<FrameExtents> found;
      if (type == XA_CARDINAL && format == 32 && count == 4) {
        // Xlib hands 32-bit property items back as longs, here in the order left, right, top,
        // bottom.
        const long* v = reinterpret_cast<const long*>(data);
        found = FrameExtents{v[0], v[1], v[2], v[3]};
      }
      XFree(data);
      if (found) return found;
    }
    g_usleep(2000);
  }
#else
  (void)widget;
#endif
  return std::nullopt;
}

}  // namespace shell
