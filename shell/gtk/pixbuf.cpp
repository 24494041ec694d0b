/*
 * Turns RGBA images into GdkPixbufs and decodes image file bytes into unpadded RGBA images through
 * a GdkPixbufLoader. Decoding writes all the bytes to the loader. The loader's size-prepared
 * handler checks the announced size against the bounds, using the Announced record it shares with
 * decode_image_file. Once the loader is done, the finished pixbuf's format and size are checked
 * again before rgba_pixels copies its rows out.
 */
#include "shell/gtk/pixbuf.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace shell {

GdkPixbuf* pixbuf_of(const Image& image) {
  auto bytes = image.bytes();
  // Exactly four bytes per pixel are required: a 2x3 image needs 24 bytes, and any other count
  // gives null. The product is taken in size_t.
  if (image.width == 0 || image.height == 0 || bytes.size() != std::size_t(image.width) * image.height * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image's storage.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width * 4));
  // The pixbuf holds its own reference to the bytes; this drops only ours.
  g_bytes_unref(data);
  return pixbuf;
}

namespace {

// Shared by decode_image_file and the size-prepared handler; refusal holds the first size fault
// found.
struct Announced {
  const ImageBounds* bounds;
  std::optional<std::string> refusal;
};

// The loader announces the size before it makes the pixels: a size of 0x0 asked for here makes
// it stop with an error, before any pixel memory is taken.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* announced = static_cast<Announced*>(data);
  if (announced->refusal) return;
  // A negative announced size is clamped to 0 before the check.
  announced->refusal = image_size_fault(std::uint64_t(std::max(width, 0)), std::uint64_t(std::max(height, 0)),
                                        *announced->bounds);
  if (announced->refusal) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

struct LoaderDeleter {
  void operator()(GdkPixbufLoader* loader) const { g_object_unref(loader); }
};

// The pixbuf's pixels as RGBA rows without padding (opaque where it has no alpha).
std::vector<std::uint8_t> rgba_pixels(GdkPixbuf* pixbuf) {
  const std::size_t w = std::size_t(gdk_pixbuf_get_width(pixbuf)), h = std::size_t(gdk_pixbuf_get_height(pixbuf));
  const std::size_t stride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
  const std::size_t channels = std::size_t(gdk_pixbuf_get_n_channels(pixbuf));
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> out(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    const guint8* row = pixels + y * stride;
    std::uint8_t* to = out.data() + y * w * 4;
    // Rows already in RGBA layout are copied whole, leaving out only the row padding.
    if (alpha && channels == 4) {
      std::copy_n(row, w * 4, to);
      continue;
    }
    for (std::size_t x = 0; x < w; ++x, row += channels, to += 4) {
      to[0] = row[0];
      to[1] = row[1];
      to[2] = row[2];
      // An RGB pixel (10,20,30) becomes (10,20,30,255).
      to[3] = alpha ? row[3] : 255;
    }
  }
  return out;
}

}  // namespace

std::expected<Image, std::string> decode_image_file(std::span<const std::uint8_t> bytes, const ImageBounds& bounds) {
  const std::string unreadable = "the bytes are no image that can be read: ";
  Announced announced{&bounds, std::nullopt};
  std::unique_ptr<GdkPixbufLoader, LoaderDeleter> loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &announced);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // The loader is always closed. The error slot is passed only when the write succeeded, so an
  // error already set is not overwritten, and ok stays false after a failed write.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? &error : nullptr) && ok;
  std::string reason = error ? error->message : "the image loader made no image of them";
  if (error) g_error_free(error);
  // A refusal wins over the loader's own error, since the 0x0 size it asked for is what made the
  // loader fail.
  if (announced.refusal) return std::unexpected(std::move(*announced.refusal));
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pixbuf) return std::unexpected(unreadable + reason);
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  // rgba_pixels reads 8-bit samples and 3 or 4 bytes per pixel, so other formats are refused here.
  if (w <= 0 || h <= 0 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3)
    return std::unexpected(unreadable + "the image loader made no image of them");
  // A loader that never announces its size is held to the same bound once it is done.
  if (auto fault = image_size_fault(std::uint64_t(w), std::uint64_t(h), bounds)) return std::unexpected(std::move(*fault));
  try {
    return Image{rgba_pixels(pixbuf), std::uint32_t(w), std::uint32_t(h)};
  } catch (const std::bad_alloc&) {
    return std::unexpected("there is not enough memory for an image of " + std::to_string(w) + "x" + std::to_string(h) +
                           " pixels");
  }
}

}  // namespace shell
