#include "shell/gtk/pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace shell {

GdkPixbuf* pixbuf_of(const Image& image) {
  auto bytes = image.bytes();
  if (image.width == 0 || image.height == 0 || bytes.size() != std::size_t(image.width) * image.height * 4)
    return nullptr;
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width * 4));
  g_bytes_unref(data);
  return pixbuf;
}

}  // namespace shell
