// Store files past the size or nesting bound: damaged when read, never written.

#include "shell/core/bytes/json_text.hpp"
#include "tests/support/nested_json.hpp"
#include "tests/unit/shell/services/store/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using nested_json::text;
using nested_json::value;

class StoreBounds : public StoreFixture {
 protected:
  // Opens the store of `name`; what it wrote on standard error meanwhile.
  std::string warning_of_opening(const std::string& name, shell::StoreHandle& store) {
    testing::internal::CaptureStderr();
    auto opened = shell::open_store(app, name);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened.has_value());
    if (opened) store = *opened;
    return err;
  }
};

TEST_F(StoreBounds, AFileNestedDeeperThanTheBoundIsDamagedWithAWarning) {
  // Values may nest 512 levels; the file's own object is one more.
  put_file("{\"edge\": " + text(512) + "}", folder / "edge.json");
  shell::StoreHandle store;
  EXPECT_EQ(warning_of_opening("edge.json", store), "");
  EXPECT_EQ(store->size(), 1u);

  // Deep inside an unrelated key as much as at the top.
  for (std::size_t depth : {513, 100'000, 1'000'000}) {
    const std::string name = "deep" + std::to_string(depth) + ".json";
    const std::string path = (folder / name).string();
    put_file(R"({"window_size": {"width": 800, "height": 600}, "other": )" + text(depth) + "}", path);
    EXPECT_EQ(warning_of_opening(name, store),
              "warning: the store starts empty: " + path + " nests deeper than 512 levels\n");
    EXPECT_EQ(store->size(), 0u) << depth;
    auto reloaded = store->reload();
    ASSERT_FALSE(reloaded.has_value());
    EXPECT_EQ(reloaded.error(), path + " nests deeper than 512 levels");
  }
  EXPECT_FALSE(shell::parse_store_text("{\"a\": " + text(513) + "}"));

  // Other damage stays unreported.
  put_file("{\"a\": [", folder / "plain.json");
  EXPECT_EQ(warning_of_opening("plain.json", store), "");
}

TEST_F(StoreBounds, AFileLargerThan64MiBIsDamagedWithAWarning) {
  // Exactly 64 MiB is read whole and judged by its text: here no JSON, which the reader sees at
  // its first byte (a valid text that size takes long to parse under the sanitizers).
  put_file(std::string(shell::max_store_file_size, 'x'), folder / "edge.json");
  shell::StoreHandle store;
  EXPECT_EQ(warning_of_opening("edge.json", store), "");

  const std::string path = (folder / "large.json").string();
  const std::string object = R"({"maximized": true})";
  put_file(object + std::string(shell::max_store_file_size - object.size() + 1, ' '), path);
  EXPECT_EQ(warning_of_opening("large.json", store),
            "warning: the store starts empty: " + path + " is larger than 64 MiB\n");
  EXPECT_EQ(store->size(), 0u);
  auto reloaded = store->reload();
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_EQ(reloaded.error(), path + " is larger than 64 MiB");
}

TEST_F(StoreBounds, ASaveThatWouldPassTheBoundsKeepsTheLastGoodFile) {
  const std::string good = "{\n  \"a\": 1\n}";
  put_file(good);
  auto store = open();

  // A value from native code deeper than a page may give: kept in memory, not written.
  shell::write_store_key(store, "deep", value(513));
  auto saved = store->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot save " + file.string() + ": its values nest deeper than 512 levels");
  EXPECT_EQ(read_file(file), good);

  // A small value whose indentation alone would make the file larger than 64 MiB.
  store->remove("deep");
  json wide = json::array();
  for (int i = 0; i < 140; ++i) wide.push_back(value(500));
  ASSERT_LT(shell::json_text(wide).size(), 200'000u);
  shell::write_store_key(store, "large", wide);
  saved = store->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot save " + file.string() + ": its text would be larger than 64 MiB");
  EXPECT_EQ(read_file(file), good);

  // At the bound the value is written and read back.
  store->remove("large");
  shell::write_store_key(store, "edge", value(512));
  ASSERT_TRUE(store->save().has_value());
  ASSERT_TRUE(store->reload().has_value());
  EXPECT_EQ(shell::read_store_key(store, "edge"), value(512));
}

}  // namespace
