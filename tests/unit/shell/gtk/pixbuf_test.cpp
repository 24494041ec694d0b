// Image files decoded into RGBA pixels: the formats of the image reference, and the size bound
// that an image file's announced size meets before its pixels are made.

#include "shell/gtk/pixbuf.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(DOVRIN_SOURCE_DIR) + "/tests/fixtures/site/images/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(DecodeImageFile, ReadsTheFormatsAndHoldsThemToTheBoundAtIt) {
  for (const char* name : {"small.png", "small.jpg", "small.gif", "small.bmp", "small.ico", "small.svg"}) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    auto image = shell::decode_image_file(bytes, {});
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 8u);
    EXPECT_EQ(image->height, 6u);
    const auto px = image->bytes();
    ASSERT_EQ(px.size(), 8u * 6 * 4);
    EXPECT_GE(px[0], 250);  // red, opaque (the JPEG's red is near it)
    EXPECT_LE(px[1], 5);
    EXPECT_EQ(px[3], 255);
    // At the bound, and one short of it on each count.
    EXPECT_TRUE(shell::decode_image_file(bytes, {8, 48}));
    EXPECT_EQ(shell::decode_image_file(bytes, {7, 48}).error(),
              "an image of 8x6 pixels is larger than the bound of 7 pixels a side");
    EXPECT_EQ(shell::decode_image_file(bytes, {8, 47}).error(),
              "an image of 8x6 pixels is larger than the bound of 47 pixels");
  }
}

// Small files that announce 16000x16000 (12000x12000 for the SVG): refused as announced, with
// no pixel memory taken; decoded, each would take a gigabyte and seconds.
TEST(DecodeImageFile, ASmallFileThatAnnouncesAHugeImageIsRefusedBeforeItsPixels) {
  const long before = peak_kib();
  for (const auto& [name, refusal] : {
           std::pair{"huge.png", "an image of 16000x16000 pixels is larger than the bound of 8192 pixels a side"},
           std::pair{"huge.jpg", "an image of 16000x16000 pixels is larger than the bound of 8192 pixels a side"},
           std::pair{"huge.gif", "an image of 16000x16000 pixels is larger than the bound of 8192 pixels a side"},
           std::pair{"huge.bmp", "an image of 16000x16000 pixels is larger than the bound of 8192 pixels a side"},
           std::pair{"huge.svg", "an image of 12000x12000 pixels is larger than the bound of 8192 pixels a side"},
       }) {
    const auto bytes = fixture(name);
    EXPECT_LT(bytes.size(), 300u) << name;
    auto image = shell::decode_image_file(bytes, {});
    ASSERT_FALSE(image) << name;
    EXPECT_EQ(image.error(), refusal) << name;
  }
  EXPECT_LT(peak_kib() - before, 100 * 1024);
}

TEST(DecodeImageFile, BytesThatAreNoImageSayWhy) {
  const auto png = fixture("small.png");
  const std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{1, 2, 3, 4}, std::vector<std::uint8_t>(), cut}) {
    auto image = shell::decode_image_file(bytes, {});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().rfind("the bytes are no image that can be read: ", 0), 0u) << image.error();
  }
}

}  // namespace
