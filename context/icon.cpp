#include "context/icon.hpp"

#include <array>

namespace context {

namespace {

// A white "D" on a rounded square shading from blue at the top to deep blue at the bottom,
// drawn at compile time with 4x4 supersampling so that its edges are smooth.
constexpr int samples = 4;

constexpr bool in_rounded_square(double x, double y) {
  constexpr double lo = 1, hi = 31, r = 7;
  if (x < lo || x >= hi || y < lo || y >= hi) return false;
  double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
  double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The letter: a bar on the left and a half ring on the right, as a shape minus its counter.
constexpr bool in_letter(double x, double y) {
  constexpr double left = 9, join = 15, top = 7, bottom = 25, cy = 16;
  auto d_shape = [&](double inset) {
    double l = left + inset, t = top + inset, b = bottom - inset, r = (bottom - top) / 2 - inset;
    if (x >= l && x < join && y >= t && y < b) return true;
    return x >= join && (x - join) * (x - join) + (y - cy) * (y - cy) < r * r;
  };
  return d_shape(0) && !d_shape(4);
}

constexpr std::uint8_t mix(int a, int b, double t) { return static_cast<std::uint8_t>(a + (b - a) * t + 0.5); }

constexpr std::array<std::uint8_t, icon_size * icon_size * 4> draw_icon() {
  std::array<std::uint8_t, icon_size * icon_size * 4> px{};
  for (std::uint32_t row = 0; row < icon_size; ++row) {
    for (std::uint32_t col = 0; col < icon_size; ++col) {
      int square = 0, letter = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          double x = col + (sx + 0.5) / samples, y = row + (sy + 0.5) / samples;
          if (in_rounded_square(x, y)) {
            ++square;
            if (in_letter(x, y)) ++letter;
          }
        }
      }
      double shade = row / double(icon_size - 1);
      double ink = square == 0 ? 0 : double(letter) / square;
      std::uint8_t* p = &px[(row * icon_size + col) * 4];
      p[0] = mix(mix(0x3b, 0x1e, shade), 0xff, ink);
      p[1] = mix(mix(0x82, 0x3a, shade), 0xff, ink);
      p[2] = mix(mix(0xf6, 0x8a, shade), 0xff, ink);
      p[3] = static_cast<std::uint8_t>((square * 255 + samples * samples / 2) / (samples * samples));
    }
  }
  return px;
}

constexpr auto icon_pixels = draw_icon();

}  // namespace

std::span<const std::uint8_t, icon_size * icon_size * 4> window_icon_pixels() { return icon_pixels; }

}  // namespace context
