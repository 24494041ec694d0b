/*
 * Makes and checks images for the page services. rgba_image checks raw pixels against a size,
 * decode_image passes image file bytes to the application's window system, and
 * ImageArgument::from_argument turns a command argument (a resource id, an object with "rid", or
 * binary bytes) into a shared image.
 */
#include "shell/services/builtin/image/images.hpp"

#include "shell/core/arguments.hpp"
#include "shell/core/windows.hpp"

namespace shell {

std::expected<Image, std::string> rgba_image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0)
    return std::unexpected("an image of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels: each side must be at least one pixel");
  // The product is taken in 64 bits, where 65536x65536x4 would wrap a 32-bit product. A 2x3 image
  // needs 24 bytes.
  const std::uint64_t want = std::uint64_t(width) * height * 4;
  if (rgba.size() != want)
    return std::unexpected("RGBA bytes of a " + std::to_string(width) + "x" + std::to_string(height) + " image are " +
                           std::to_string(want) + " bytes (4 a pixel), these are " + std::to_string(rgba.size()));
  return Image{std::move(rgba), width, height};
}

std::expected<Image, std::string> decode_image(const PageCall& call, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected("the bytes are no image that can be read: there are none");
  if (!call.app || !call.app->windows) return std::unexpected("no image loader runs");
  return call.app->windows->decode_image(bytes);
}

std::expected<ImageArgument, std::string> ImageArgument::from_argument(const nlohmann::json& v, const PageCall& call) {
  constexpr std::string_view expected = "an image: an Image, its resource id, or the bytes of an image file";
  const nlohmann::json* rid = &v;
  // An object without "rid" stays as it is and falls through to the type error below.
  if (v.is_object() && v.contains("rid")) rid = &v["rid"];
  if (rid->is_number_unsigned() || rid->is_number_integer()) {
    const auto id = rid->get<std::int64_t>();
    std::shared_ptr<ImageResource> found;
    // A negative id is refused without a lookup. The lookup is keyed by the calling document as
    // well as by the id.
    if (id >= 0 && call.app) found = call.app->resources->find<ImageResource>(document_of(call), ResourceId(id));
    if (!found) return std::unexpected("no image is open under the resource id " + std::to_string(id));
    // An aliasing pointer: it points at the image inside the resource and keeps the whole resource
    // alive.
    return ImageArgument{std::shared_ptr<const Image>(found, &found->image)};
  }
  if (v.is_binary()) {
    auto image = decode_image(call, v.get_binary());
    if (!image) return std::unexpected(image.error());
    // Decoded pixels are owned by a new Image, which is not a resource of the document.
    return ImageArgument{std::make_shared<const Image>(std::move(*image))};
  }
  return std::unexpected(invalid_type_reason(v, expected));
}

}  // namespace shell
