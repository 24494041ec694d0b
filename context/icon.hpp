#pragma once
// The built-in window icon: 32 by 32 RGBA pixels, 4,096 bytes in the program's read-only data.

#include <cstdint>
#include <span>

namespace context {

inline constexpr std::uint32_t icon_size = 32;

std::span<const std::uint8_t, icon_size * icon_size * 4> window_icon_pixels();

}  // namespace context
