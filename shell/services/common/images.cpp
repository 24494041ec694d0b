/*
 * Makes images for page calls. rgba_image checks raw RGBA bytes against their dimensions,
 * decode_image hands image-file bytes to the window platform's decoder, and scaled_to_fit shrinks
 * an image by averaging boxes of pixels. ImageArgument::from_argument ties these together: it
 * takes a resource id, bare or under "rid", or the binary bytes of a file. It resolves either to a
 * shared Image and scales anything with a side above max_icon_side down to fit.
 */
#include "shell/services/common/images.hpp"

#include "shell/base/try.hpp"
#include "shell/core/calls/arguments.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/windows.hpp"

#include <algorithm>

namespace shell {

std::expected<Image, std::string> rgba_image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // Zero is refused here, before image_size_fault and before the byte count is multiplied out.
  if (width == 0 || height == 0)
    return std::unexpected("an image of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels: each side must be at least one pixel");
  if (auto fault = image_size_fault(width, height)) return std::unexpected(std::move(*fault));
  // Four bytes a pixel, counted in 64 bits: 2x3 pixels need 24 bytes.
  const std::uint64_t want = std::uint64_t(width) * height * 4;
  if (rgba.size() != want)
    return std::unexpected("RGBA bytes of a " + std::to_string(width) + "x" + std::to_string(height) + " image are " +
                           std::to_string(want) + " bytes (4 a pixel), these are " + std::to_string(rgba.size()));
  return Image{std::move(rgba), width, height};
}

std::expected<Image, std::string> decode_image(const PageCall& call, std::span<const std::uint8_t> bytes) {
  SHELL_MAY_BLOCK();
  if (bytes.empty()) return std::unexpected("the bytes are no image that can be read: there are none");
  // Without an application or its window platform there is no decoder to ask.
  if (!call.app || !call.app->windows) return std::unexpected("no image loader runs");
  return call.app->windows->decode_image(bytes);
}

Image scaled_to_fit(const Image& image, std::uint32_t max_side) {
  SHELL_MAY_BLOCK();
  const auto from = image.bytes();
  const std::uint64_t w = image.width, h = image.height;
  // An image that already fits, or whose bytes do not match its dimensions, comes back as an
  // unscaled copy.
  if ((w <= max_side && h <= max_side) || from.size() != w * h * 4)
    return Image{std::vector<std::uint8_t>(from.begin(), from.end()), image.width, image.height};
  const std::uint64_t longer = std::max(w, h);
  // The longer side becomes max_side and the other keeps the ratio, rounded to the nearest and at
  // least 1. 1000x250 with 256 gives 256 by (250*256+500)/1000 = 64.
  const std::uint64_t tw = std::max<std::uint64_t>(1, (w * max_side + longer / 2) / longer);
  const std::uint64_t th = std::max<std::uint64_t>(1, (h * max_side + longer / 2) / longer);
  std::vector<std::uint8_t> out(tw * th * 4);
  for (std::uint64_t ty = 0; ty < th; ++ty) {
    // These are the source rows that feed target row ty, always at least one. With h 1000 and th
    // 256, row 0 takes source rows 0 to 2 (y1 = 3).
    const std::uint64_t y0 = ty * h / th, y1 = std::max(y0 + 1, (ty + 1) * h / th);
    for (std::uint64_t tx = 0; tx < tw; ++tx) {
      const std::uint64_t x0 = tx * w / tw, x1 = std::max(x0 + 1, (tx + 1) * w / tw);
      // Colour weighted by alpha, so that transparent pixels lend the mean no colour.
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (std::uint64_t y = y0; y < y1; ++y)
        for (const std::uint8_t* p = from.data() + (y * w + x0) * 4; p != from.data() + (y * w + x1) * 4; p += 4) {
          r += std::uint64_t(p[0]) * p[3];
          g += std::uint64_t(p[1]) * p[3];
          b += std::uint64_t(p[2]) * p[3];
          a += p[3];
        }
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      std::uint8_t* to = out.data() + (ty * tw + tx) * 4;
      // A box that is wholly transparent keeps colour 0, since out starts zeroed and dividing by a
      // would fail.
      if (a != 0) {
        to[0] = std::uint8_t((r + a / 2) / a);
        to[1] = std::uint8_t((g + a / 2) / a);
        to[2] = std::uint8_t((b + a / 2) / a);
      }
      // Alpha is the plain mean over the box's n pixels, rounded.
      to[3] = std::uint8_t((a + n / 2) / n);
    }
  }
  return Image{std::move(out), std::uint32_t(tw), std::uint32_t(th)};
}

std::expected<ImageArgument, std::string> ImageArgument::from_argument(const nlohmann::json& v, const PageCall& call) {
  constexpr std::string_view expected = "an image: an Image, its resource id, or the bytes of an image file";
  std::shared_ptr<const Image> image;
  const nlohmann::json* rid = &v;
  // An object holding "rid" is read by that member; anything else is looked at whole.
  if (v.is_object() && v.contains("rid")) rid = &v["rid"];
  if (rid->is_number_unsigned() || rid->is_number_integer()) {
    const auto id = rid->get<std::int64_t>();
    std::shared_ptr<ImageResource> found;
    // A negative id, or a call without an application, finds nothing and gets the same error.
    if (id >= 0 && call.app) found = call.app->resources->find<ImageResource>(document_of(call), ResourceId(id));
    if (!found) return std::unexpected("no image is open under the resource id " + std::to_string(id));
    // This aliasing pointer shares ownership of the resource object while pointing at its image,
    // so the resource object stays alive as long as this argument holds it.
    image = std::shared_ptr<const Image>(found, &found->image);
  } else if (v.is_binary()) {
    auto decoded = SHELL_TRY(decode_image(call, v.get_binary()));
    image = std::make_shared<const Image>(std::move(decoded));
  } else {
    return std::unexpected(invalid_type_reason(v, expected));
  }
  // The image is scaled when either side is too long; a smaller image is used as it is.
  if (image->width > max_icon_side || image->height > max_icon_side)
    image = std::make_shared<const Image>(scaled_to_fit(*image, max_icon_side));
  return ImageArgument{std::move(image)};
}

}  // namespace shell
