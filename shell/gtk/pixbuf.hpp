#pragma once
// RGBA images as GdkPixbufs.

#include "shell/records/image.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell {

// A new pixbuf (the caller's reference) with a copy of the pixels; null when the pixels do not
// match the size.
GdkPixbuf* pixbuf_of(const Image& image);

}  // namespace shell
