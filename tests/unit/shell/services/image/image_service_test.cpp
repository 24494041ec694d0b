// The image service's handlers against a fake image loader: images made from pixels, from the
// bytes of an image file and from a file in the scope, held by the calling document; their
// pixels and size; and what each refuses.

#include "context/context.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/platform/windows.hpp"
#include "shell/services/builtin_services.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using test_support::Answer;
using test_support::Caller;
using test_support::rejected;
using json = nlohmann::json;

// An image loader (test_support::fake_decode_image) that notes on which thread it decodes.
class FakeLoader : public shell::WindowManager {
 public:
  std::vector<bool> decoded_on_main;

 protected:
  std::expected<shell::Image, std::string> decode_image_impl(std::span<const std::uint8_t> bytes,
                                                             const shell::ImageBounds& bounds) override {
    decoded_on_main.push_back(shell::on_main_thread());
    return test_support::fake_decode_image(bytes, bounds);
  }
  std::expected<shell::WindowRef, std::string> build_window_impl(shell::WindowPlan) override {
    return std::unexpected(std::string("no windows here"));
  }
};

json bytes_of(const std::string& text) { return json::binary(std::vector<std::uint8_t>(text.begin(), text.end())); }

class ImageService : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();
    app->windows = loader;
  }
  Answer call(std::string_view command, json args, std::string document = "doc-1") {
    Caller from{app};
    from.document = std::move(document);
    return call_service(*service, command, std::move(args), from);
  }
  // The id of an image made by `command`, or 0 with the failure recorded.
  std::uint64_t made(std::string_view command, json args) {
    const Answer a = call(command, std::move(args));
    EXPECT_TRUE(a.ok) << a;
    return a.ok ? a.value.get<std::uint64_t>() : 0;
  }

  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  shell::AppHandle app = std::make_shared<shell::App>();
  std::shared_ptr<shell::Service> service = shell::make_image_service();
};

TEST_F(ImageService, AnImageOfPixelsIsTheCallersWithItsSizeAndPixels) {
  const std::vector<std::uint8_t> px{1, 2, 3, 4, 5, 6, 7, 8};
  const auto rid = made("new", {{"rgba", json::binary(px)}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(app->resources->owned_by({"main", "doc-1"}), std::vector<shell::ResourceId>{rid});
  EXPECT_EQ(call("size", {{"rid", rid}}), test_support::resolved({{"width", 2}, {"height", 1}}));
  const Answer pixels = call("rgba", {{"rid", rid}});
  ASSERT_TRUE(pixels.ok) << pixels;
  EXPECT_EQ(pixels.bytes, px);
  // Another document holds no such image.
  EXPECT_EQ(call("size", {{"rid", rid}}, "doc-2"),
            rejected("no image is open under the resource id " + std::to_string(rid)));
}

TEST_F(ImageService, PixelsThatDoNotFitTheirSizeOrTheBoundAreRefused) {
  struct Case {
    std::size_t bytes;
    std::uint32_t width, height;
    std::string refusal;
  };
  const Case cases[] = {
      {7, 2, 1, "image.new: RGBA bytes of a 2x1 image are 8 bytes (4 a pixel), these are 7"},
      {0, 0, 1, "image.new: an image of 0x1 pixels: each side must be at least one pixel"},
      {4, 8193, 1, "image.new: an image of 8193x1 pixels is larger than the bound of 8192 pixels a side"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("new", {{"rgba", json::binary(std::vector<std::uint8_t>(c.bytes))}, {"width", c.width}, {"height", c.height}}),
              rejected(c.refusal))
        << c.refusal;
  EXPECT_TRUE(app->resources->owned_by({"main", "doc-1"}).empty());
}

TEST_F(ImageService, TheBytesOfAnImageFileAreDecodedOffTheMainThreadWithinTheBounds) {
  const auto rid = made("from_bytes", {{"bytes", bytes_of("img:3x2")}});
  EXPECT_EQ(call("size", {{"rid", rid}}), test_support::resolved({{"width", 3}, {"height", 2}}));
  EXPECT_EQ(call("rgba", {{"rid", rid}}).bytes, std::vector<std::uint8_t>(24, 9));
  EXPECT_EQ(loader->decoded_on_main, std::vector<bool>{false});

  EXPECT_EQ(call("from_bytes", {{"bytes", bytes_of("png?")}}), rejected("image.from_bytes: not an image"));
  EXPECT_EQ(call("from_bytes", {{"bytes", json::binary({})}}),
            rejected("image.from_bytes: the bytes are no image that can be read: there are none"));
  EXPECT_EQ(call("from_bytes", {{"bytes", bytes_of("img:8193x1")}}),
            rejected("image.from_bytes: an image of 8193x1 pixels is larger than the bound of 8192 pixels a side"));
  EXPECT_EQ(loader->decoded_on_main.size(), 3u);  // the empty bytes never reached the loader
}

// A path is read where the file-system service reads it, with the application's own scope
// table: in the data folder, for a local and a remote page alike; a missing file is not found,
// and a path outside the scope, or leading out of it through a link, is refused.
TEST_F(ImageService, AFileIsReadWhereTheFileSystemServiceReadsIt) {
  static const auto context = context::build_context({});
  const auto home = std::filesystem::path(::testing::TempDir()) / ("image-service-" + std::to_string(::getpid()));
  const auto data = home / "data" / "image-test";
  std::filesystem::create_directories(data);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  app->identifier = "image-test";
  app->context = &context;
  std::ofstream(data / "icon.img") << "img:4x4";
  std::ofstream(home / "outside.img") << "img:2x2";
  std::filesystem::create_symlink(home / "outside.img", data / "link.img");

  auto from_path = [&](json path, std::string page) {
    test_support::RecordedCall recorded("plugin:image|from_path", json{{"path", path}}, app);
    recorded.call.local_page = page.empty();
    recorded.call.page_address = page;
    EXPECT_TRUE(service->handle_command("from_path", std::move(recorded.call)));
    return recorded.wait_answer().value_or(Answer{});
  };
  const std::string remote = "https://site.example/app";
  for (const auto& [path, page] : std::vector<std::pair<json, std::string>>{
           {(data / "icon.img").string(), remote}, {{{"path", "icon.img"}, {"baseDir", "appdata"}}, ""}}) {
    const Answer read = from_path(path, page);
    ASSERT_TRUE(read.ok) << read << " " << path;
    EXPECT_EQ(call("size", {{"rid", read.value}}), test_support::resolved({{"width", 4}, {"height", 4}}));
  }
  const std::string outside_scope = "is outside the allowed scope of the file-system service";
  struct Case {
    std::string path, page, refusal;
  };
  const std::vector<Case> refused = {
      {(data / "missing.img").string(), remote,
       "image.from_path: \"" + (data / "missing.img").string() + "\": No such file or directory"},
      {(home / "outside.img").string(), remote,
       "image.from_path: the path \"" + (home / "outside.img").string() + "\" " + outside_scope},
      {(data / "link.img").string(), remote,
       "image.from_path: the path \"" + (data / "link.img").string() + "\" leads to \"" + (home / "outside.img").string() +
           "\", which " + outside_scope},
      // A page that the table lets read no file reaches none through an image either.
      {(data / "icon.img").string(), "ftp://site.example/",
       "image.from_path: the path \"" + (data / "icon.img").string() + "\" " + outside_scope},
  };
  for (const auto& c : refused) EXPECT_EQ(from_path(c.path, c.page), rejected(c.refusal)) << c.path;
  std::filesystem::remove_all(home);
}

}  // namespace
