#pragma once
// An RGBA image: 8-bit red, green, blue, alpha (not premultiplied), row after row, four bytes a
// pixel. The pixels are either constant data of the program, borrowed where they lie, or owned.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace shell {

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
