// "plugin:resources|close": a document lets go of what it holds, and of nothing else.

#include "shell/services/builtin/builtins.hpp"
#include "tests/unit/shell/service_call.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using service_test::failed;
using service_test::ok;

struct File {
  static constexpr std::string_view resource_kind = "file";
};

TEST(ResourcesService, CloseLetsGoOfTheCallersOwnResourceOnly) {
  auto service = shell::make_resources_service();
  service_test::Caller page{std::make_shared<shell::App>()}, frame = page;
  frame.document = "doc-frame";
  auto file = std::make_shared<File>();
  std::weak_ptr<File> watch = file;
  page.app->resources->open_document(shell::DocumentKey{"main", page.document});
  const auto id = page.app->resources->add(shell::DocumentKey{"main", page.document}, std::move(file));

  auto close = [&](const service_test::Caller& who, json args) {
    auto answers = std::make_shared<service_test::Answers>();
    EXPECT_TRUE(service->handle_command("close", who.make("plugin:resources|close", std::move(args), answers)));
    return answers->wait();
  };
  const std::string refused = "no resource is open under the resource id " + std::to_string(id);
  EXPECT_EQ(close(frame, {{"rid", id}}), failed(refused));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(close(page, {{"rid", id}}), ok(nullptr));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(close(page, {{"rid", id}}), failed(refused));
  // The same reason as every command that takes a resource id.
  EXPECT_EQ(close(page, {{"rid", "x"}}),
            failed("invalid args `rid` for command `close`: invalid type: string, expected a resource id (a whole number from 0 to 2^53-1)"));
  EXPECT_EQ(close(page, {{"rid", std::uint64_t{1} << 53}}),
            failed("invalid args `rid` for command `close`: invalid type: integer `9007199254740992`, expected a resource id "
                   "(a whole number from 0 to 2^53-1)"));
  EXPECT_EQ(close(page, json::object()), failed("invalid args `rid` for command `close`: command close missing required key rid"));
}

}  // namespace
