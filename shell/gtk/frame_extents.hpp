#pragma once
// The frame that the window manager puts around a window.

#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace shell {

struct FrameExtents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

// The frame that the window manager will put around a realized window that is not shown yet,
// through _NET_REQUEST_FRAME_EXTENTS; nothing when the window manager does not offer that
// request or does not answer within 100 ms.
std::optional<FrameExtents> requested_frame_extents(GtkWidget* window);

}  // namespace shell
