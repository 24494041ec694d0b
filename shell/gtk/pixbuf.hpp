#pragma once
// RGBA images as GdkPixbufs, and image files decoded into RGBA images.

#include "shell/records/image.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell {

// A new pixbuf (the caller's reference) with a copy of the pixels; null when the pixels do not
// match the size.
GdkPixbuf* pixbuf_of(const Image& image);

// The image in `bytes` (PNG, JPEG, ICO, GIF, BMP and the other formats of the system's image
// loader; the first frame of an animation) as RGBA pixels, or why not. An image larger than
// `bounds` is refused with image_size_fault's text as soon as its file announces the size,
// before its pixels are made. Any thread.
std::expected<Image, std::string> decode_image_file(std::span<const std::uint8_t> bytes, const ImageBounds& bounds);

}  // namespace shell
