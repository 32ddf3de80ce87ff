#include "plugin/core/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/support/plugin_fixture.h"

namespace plugin::core {
namespace {

using test_support::manifest_json;

struct ErrorCase {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The 14 fields in declared order, as the array form writes them.
std::string array_form(size_t count) {
  const char* values[] = {R"("a")",   R"("1")",        R"("n")",   R"("p")",
                          R"("d")",   R"("r")",        R"("MIT")", R"("effect")",
                          R"("lua")", R"("init.lua")", R"(["x"])", R"({"dll_dirs":["bin"]})",
                          "null",     R"("https://e")"};
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(values[i]);
  return out + "]";
}

class ManifestErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ManifestErrors, RefusedWithTheReaderTextAndPosition) {
  auto read = read_plugin_manifest(GetParam().text);
  ASSERT_FALSE(read.ok()) << GetParam().text;
  EXPECT_EQ(read.error(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    PluginManifest, ManifestErrors,
    ::testing::Values(
        ErrorCase{"missing_entry",
                  R"({"id":"a","version":"1","name":"n","publisher":"p","type":"effect","language":"lua"})",
                  "missing field `entry` at line 1 column 84"},
        // Required fields are checked in declared order once the whole object is read.
        ErrorCase{"id_named_before_entry", R"({"version":"1","name":"n","publisher":"p","type":"t","language":"l"})",
                  "missing field `id` at line 1 column 68"},
        ErrorCase{"duplicate_id", manifest_json("a", "effect", R"(,"id":"b")"),
                  "duplicate field `id` at line 1 column 119"},
        ErrorCase{"duplicate_after_null", R"({"description":null,"description":"x"})",
                  "duplicate field `description` at line 1 column 33"},
        ErrorCase{"null_permissions", manifest_json("a", "effect", R"(,"permissions":null)"),
                  "invalid type: null, expected a sequence at line 1 column 133"},
        ErrorCase{"number_in_permissions", manifest_json("a", "effect", R"(,"permissions":["network",5])"),
                  "invalid type: integer `5`, expected a string at line 1 column 141"},
        ErrorCase{"null_native", manifest_json("a", "effect", R"(,"native":null)"),
                  "invalid type: null, expected struct PluginNativeManifest at line 1 column 128"},
        ErrorCase{"null_native_list", manifest_json("a", "effect", R"(,"native":{"dll_dirs":null})"),
                  "invalid type: null, expected a sequence at line 1 column 140"},
        ErrorCase{"byte_order_mark", "\xEF\xBB\xBF" + manifest_json("a", "effect"),
                  "expected value at line 1 column 1"},
        ErrorCase{"text_after_value", manifest_json("a", "effect") + " x", "trailing characters at line 1 column 117"},
        ErrorCase{"not_a_record", R"("manifest")",
                  "invalid type: string \"manifest\", expected struct PluginManifest at line 1 column 10"},
        ErrorCase{"array_of_13", array_form(13),
                  "invalid length 13, expected struct PluginManifest with 14 elements at line 1 column 89"},
        // The two lists may end the array, so the length named is the place of `page`.
        ErrorCase{"array_of_10", array_form(10),
                  "invalid length 12, expected struct PluginManifest with 14 elements at line 1 column 57"},
        ErrorCase{"array_of_15", array_form(14).insert(array_form(14).size() - 1, ",1"),
                  "trailing characters at line 1 column 102"}),
    [](const auto& info) { return info.param.name; });

TEST(PluginManifest, ArrayFormReadsLikeTheObject) {
  auto from_array = read_plugin_manifest(array_form(14));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  auto from_object = read_plugin_manifest(
      R"({"id":"a","version":"1","name":"n","publisher":"p","description":"d","repository":"r","license":"MIT",
          "type":"effect","language":"lua","entry":"init.lua","permissions":["x"],"native":{"dll_dirs":["bin"]},
          "page_url":"https://e"})");
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(from_array->native.dll_dirs, std::vector<std::string>{"bin"});
  EXPECT_FALSE(from_array->page.has_value());
}

TEST(PluginManifest, AbsentNullAndEmptyAgree) {
  auto bare = read_plugin_manifest(manifest_json("a", "extension"));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_TRUE(bare->permissions.empty());
  EXPECT_EQ(bare->native, PluginNativeManifest{});
  for (const char* extra : {R"(,"description":null,"page":null)", R"(,"native":{})", R"(,"permissions":[])"}) {
    auto read = read_plugin_manifest(manifest_json("a", "extension", extra));
    ASSERT_TRUE(read.ok()) << extra << ": " << read.error();
    EXPECT_EQ(*read, *bare) << extra;
  }
}

TEST(PluginManifest, UnknownKeysAndKindSectionsAreSkipped) {
  // A camel-case page address is an unknown key like the effect and controller sections.
  auto read = read_plugin_manifest(
      manifest_json("a", "extension",
                    R"(,"pageUrl":{"any":[1,null]},"match":{"protocol":"hid"},"params":[{"key":"k"}],"category":"c")"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, *read_plugin_manifest(manifest_json("a", "extension")));
  EXPECT_FALSE(read->page_url.has_value());
}

TEST(PluginManifest, ContentIsNotChecked) {
  // Any string satisfies a required field; kind and language are the registries' business.
  auto read = read_plugin_manifest(
      R"({"id":"","version":"","name":"","publisher":"","type":"Controller","language":"Lua","entry":"",
          "permissions":["native","native","made:up"]})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->id, "");
  EXPECT_EQ(read->type, "Controller");
  EXPECT_EQ(read->permissions, (std::vector<std::string>{"native", "native", "made:up"}));
  EXPECT_TRUE(read->has_permission("native"));
  EXPECT_FALSE(read->has_permission("Native"));
}

}  // namespace
}  // namespace plugin::core
