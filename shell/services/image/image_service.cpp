// The built-in "image" page service: images made from RGBA pixels, from the bytes of an image
// file or from a file within the file-system scope, held as resources of the calling document;
// their pixels and their size.

#include "shell/services/common/file_ops.hpp"
#include "shell/services/common/images.hpp"
#include "shell/services/common/scoped_path.hpp"
#include "shell/services/image/image_service.hpp"

namespace shell {
namespace {

struct NewArgs {
  Bytes rgba;
  std::uint32_t width = 0, height = 0;
  static constexpr auto fields() {
    return std::tuple{field("rgba", &NewArgs::rgba), field("width", &NewArgs::width), field("height", &NewArgs::height)};
  }
};

struct FromBytesArgs {
  Bytes bytes;
  static constexpr auto fields() { return std::tuple{field("bytes", &FromBytesArgs::bytes)}; }
};

struct FromPathArgs {
  fs::ScopedPath path;
  static constexpr auto fields() { return std::tuple{field("path", &FromPathArgs::path)}; }
};

struct ImageArgs {
  Resource<ImageResource> rid;
  static constexpr auto fields() { return std::tuple{field("rid", &ImageArgs::rid)}; }
};

CommandResult held(const PageCall& call, std::expected<Image, std::string> image) {
  if (!image) return std::unexpected(std::move(image.error()));
  return add_resource(call, std::make_shared<ImageResource>(ImageResource{std::move(*image)}));
}

CommandResult image_new(PageCall& call, NewArgs& a) {
  auto image = rgba_image(std::move(a.rgba.data), a.width, a.height);
  if (!image) return std::unexpected(std::move(image.error()));
  return held(call, std::move(image));
}

CommandResult image_from_bytes(PageCall& call, const FromBytesArgs& a) { return held(call, decode_image(call, a.bytes.data)); }

// The largest image file that from_path reads: it is held whole while it is decoded.
constexpr std::uint64_t image_file_limit = std::uint64_t{64} << 20;

CommandResult image_from_path(PageCall& call, const FromPathArgs& a) {
  auto scope = a.path.scope(fs::Access::read);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto target = a.path.target(*scope, fs::Follow::yes);
  if (!target) return std::unexpected(std::move(target.error()));
  auto bytes = fs::read_bytes(*target, image_file_limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return held(call, decode_image(call, *bytes));
}

CommandResult image_rgba(PageCall&, const ImageArgs& a) {
  auto pixels = a.rid->image.bytes();
  return Bytes{{pixels.begin(), pixels.end()}};
}

CommandResult image_size(PageCall&, const ImageArgs& a) {
  return nlohmann::json{{"width", a.rid->image.width}, {"height", a.rid->image.height}};
}

constexpr CommandRow rows[] = {
    command<&image_from_bytes>("from_bytes", RunsOn::blocking_pool, {.name = "Image.fromBytes", .answer = "Image"}),
    // A path as the file-system functions take it: absolute, or relative to `baseDir`.
    command<&image_from_path>("from_path", RunsOn::blocking_pool, {.name = "Image.fromPath", .answer = "Image"}),
    command<&image_new>("new", RunsOn::blocking_pool, {.name = "Image.new", .answer = "Image"}),
    command<&image_rgba>("rgba", RunsOn::blocking_pool),
    command<&image_size>("size"),
};

}  // namespace

std::shared_ptr<Service> make_image_service() { return std::make_shared<TableService>("image", rows); }

}  // namespace shell
