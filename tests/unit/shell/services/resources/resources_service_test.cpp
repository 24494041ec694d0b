// "plugin:resources|close": a document lets go of what it holds, and of nothing else.

#include "shell/services/builtin_services.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::rejected;
using test_support::resolved;

struct File {
  static constexpr std::string_view resource_kind = "file";
};

TEST(ResourcesService, CloseLetsGoOfTheCallersOwnResourceOnly) {
  auto service = shell::make_resources_service();
  test_support::Caller page{std::make_shared<shell::App>()}, frame = page;
  frame.document = "doc-frame";
  auto file = std::make_shared<File>();
  std::weak_ptr<File> watch = file;
  page.app->resources->open_document(shell::DocumentKey{"main", page.document});
  const auto id = page.app->resources->add(shell::DocumentKey{"main", page.document}, std::move(file));

  auto close = [&](const test_support::Caller& who, json args) {
    return test_support::call_service(*service, "close", std::move(args), who);
  };
  const std::string refused = "resources.close: no resource is open under the resource id " + std::to_string(id);
  EXPECT_EQ(close(frame, {{"rid", id}}), rejected(refused));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(close(page, {{"rid", id}}), resolved(nullptr));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(close(page, {{"rid", id}}), rejected(refused));
  // The same reason as every command that takes a resource id.
  EXPECT_EQ(close(page, {{"rid", "x"}}),
            rejected("invalid args `rid` for command `close`: invalid type: string, expected a resource id (a whole number from 0 to 2^53-1)"));
  EXPECT_EQ(close(page, {{"rid", std::uint64_t{1} << 53}}),
            rejected("invalid args `rid` for command `close`: invalid type: integer `9007199254740992`, expected a resource id "
                   "(a whole number from 0 to 2^53-1)"));
  EXPECT_EQ(close(page, json::object()), rejected("invalid args `rid` for command `close`: command close missing required key rid"));
}

}  // namespace
