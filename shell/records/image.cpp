/*
 * Turns an image's width and height into a refusal message when a side or the pixel count goes
 * past the bounds, or into nothing when both fit.
 */
#include "shell/records/image.hpp"

namespace shell {

std::optional<std::string> image_size_fault(std::uint64_t width, std::uint64_t height, const ImageBounds& bounds) {
  const std::string image = "an image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
  // The sides are checked first: 9000x10 fails here against a side bound of 8192, before any
  // product is taken.
  if (width > bounds.max_side || height > bounds.max_side)
    return image + " is larger than the bound of " + std::to_string(bounds.max_side) + " pixels a side";
  // Both sides are below 2^32 here: the product does not wrap.
  if (width * height > bounds.max_pixels)
    return image + " is larger than the bound of " + std::to_string(bounds.max_pixels) + " pixels";
  return std::nullopt;
}

}  // namespace shell
