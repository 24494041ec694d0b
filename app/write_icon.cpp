// Writes the built-in window icon as a PNG file (RGBA, 8 bits a channel), for the desktop entry
// of the installed application: the icon that the desktop shows is the one the window has.

#include "context/icon.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A chunk: its length, type, data and the CRC of type and data.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <png file>\n", argv[0]);
    return 2;
  }
  const auto pixels = context::window_icon_pixels();
  constexpr std::uint32_t side = context::icon_size;
  constexpr std::size_t row_bytes = side * 4;

  // Each row behind a filter byte of 0 (none).
  std::string raw;
  for (std::uint32_t row = 0; row < side; ++row) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels.data() + row * row_bytes), row_bytes);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), Z_BEST_COMPRESSION) != Z_OK) {
    std::fprintf(stderr, "%s: cannot compress the icon\n", argv[0]);
    return 1;
  }
  packed.resize(packed_size);

  std::string header;
  put_u32(header, side);
  put_u32(header, side);
  header.append({8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, not interlaced

  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");

  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  if (std::fclose(file) != 0 || !written) {
    std::perror(argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
