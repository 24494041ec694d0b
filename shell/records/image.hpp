#pragma once
// An RGBA image: 8-bit red, green, blue, alpha (not premultiplied), row after row, four bytes a
// pixel. The pixels are either constant data of the program, borrowed where they lie, or owned.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace shell {

// The largest image that the shell decodes or makes for a page: each side, and the pixels in all
// (four bytes each: 64 MiB). An image file announces its size before its pixels, so a larger one
// is refused before pixel memory or decoding time is spent on it.
inline constexpr std::uint32_t max_image_side = 8192;
inline constexpr std::uint64_t max_image_pixels = 4096 * 4096;

struct ImageBounds {
  std::uint32_t max_side = max_image_side;
  std::uint64_t max_pixels = max_image_pixels;
};

// Why an image of `width` x `height` pixels is larger than `bounds`, or nothing:
// "an image of 9000x10 pixels is larger than the bound of 8192 pixels a side",
// "an image of 5000x5000 pixels is larger than the bound of 16777216 pixels".
std::optional<std::string> image_size_fault(std::uint64_t width, std::uint64_t height, const ImageBounds& bounds = {});

struct Image {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> pixels = {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> bytes() const {
    if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&pixels)) return *owned;
    return std::get<std::span<const std::uint8_t>>(pixels);
  }
  bool borrowed() const { return std::holds_alternative<std::span<const std::uint8_t>>(pixels); }
};

}  // namespace shell
