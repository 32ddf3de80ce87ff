#include "plugin/core/store_change_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

namespace record = plugin::core::store_change::record;
using nlohmann::json;
using plugin::core::hashed_dir_name;

const plugin::core::PluginPaths kPaths = plugin::core::PluginPaths::for_config_dir("/home/u/.config/TEVRA");
constexpr uint64_t kNumber = 7;
const std::string kDigits = "00000000000000000007";
const std::string kHash = hashed_dir_name("fx.a");

// A record as a change writes it: an update of fx.a with two data files (one into its data
// folder, one a whole subfolder), a removal of fx.b with its data, imported sources (one a file of a
// plugin dropped straight into the import folder) and a state.
json valid_record() {
  return json::parse(fmt::format(R"({{
    "plugins": [
      {{"id": "fx.a", "hashed": "{0}", "install": true, "removeData": false,
        "entry": {{"hashedDir": "{0}", "type": "effect", "version": "2.0.0", "publisher": "Acme", "source": "package"}},
        "data": [["data/{0}/.plugin-update-{2}-0", "data/{0}/settings.json"],
                 ["data/{0}/sub/.plugin-update-{2}-1", "data/{0}/sub/deep"]]}},
      {{"id": "fx.b", "hashed": "{1}", "install": false, "entry": null, "removeData": true, "data": []}}
    ],
    "sources": ["import/plugin/a/fx.a", "import/plugin/manifest.json"],
    "states": [{{"id": "fx.b", "type": "effect", "enabled": false}}]
  }})",
                                 kHash, hashed_dir_name("fx.b"), kDigits));
}

TEST(StoreChangeRecordTest, AWrittenRecordReadsBackAsItWas) {
  auto read = record::parse(kNumber, valid_record().dump(), kPaths);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->number, kNumber);
  auto again = record::parse(kNumber, record::serialize(*read), kPaths);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *read);
  // A new data folder is staged whole beside it in data/.
  json whole = valid_record();
  whole["plugins"][0]["data"] = json::array({json::array({"data/.plugin-update-" + kDigits + "-0", "data/" + kHash})});
  EXPECT_TRUE(record::parse(kNumber, whole.dump(), kPaths).ok());
}

// Anything a change could not have written makes the whole record unreadable.
TEST(StoreChangeRecordTest, ARecordNamingAnythingElseIsUnreadable) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  const std::string data = "data/" + kHash;
  const Case cases[] = {
      {"source going up", [](json& r) { r["sources"] = {"../outside/vdir"}; }},
      {"source up inside", [](json& r) { r["sources"] = {"import/plugin/../../outside"}; }},
      {"absolute source", [](json& r) { r["sources"] = {"/home/u/Documents"}; }},
      {"source outside the import folder", [](json& r) { r["sources"] = {"plugins/" + kHash}; }},
      {"the import folder's parent", [](json& r) { r["sources"] = {"import"}; }},
      {"the import folder itself", [](json& r) { r["sources"] = {"import/plugin"}; }},
      {"hashed going up", [](json& r) { r["plugins"][1]["hashed"] = "../../outside/vdir2"; }},
      {"hashed of another id", [](json& r) { r["plugins"][1]["hashed"] = kHash; }},
      {"entry of another folder", [](json& r) { r["plugins"][0]["entry"]["hashedDir"] = hashed_dir_name("x"); }},
      {"install without entry", [](json& r) { r["plugins"][0]["entry"] = nullptr; }},
      {"temporary going up", [&](json& r) { r["plugins"][0]["data"][0][0] = "../outside/vfile.txt"; }},
      {"temporary in another folder", [&](json& r) { r["plugins"][0]["data"][0][0] = data + "/sub/x"; }},
      {"temporary of another change",
       [&](json& r) { r["plugins"][0]["data"][0][0] = data + "/.plugin-update-00000000000000000008-0"; }},
      {"destination in another data folder",
       [&](json& r) {
         const std::string other = "data/" + hashed_dir_name("fx.b");
         r["plugins"][0]["data"][0] = {other + "/.plugin-update-" + kDigits + "-0", other + "/x"};
       }},
      {"destination with a dot part", [&](json& r) { r["plugins"][0]["data"][0][1] = data + "/./settings.json"; }},
      {"removal with data files", [&](json& r) { r["plugins"][1]["data"] = r["plugins"][0]["data"]; }},
      {"state of no type", [](json& r) { r["states"][0]["type"] = "theme"; }},
      {"data not a pair", [](json& r) { r["plugins"][0]["data"][0] = {"a"}; }},
      {"plugins not a list", [](json& r) { r["plugins"] = "x"; }},
      {"no states", [](json& r) { r.erase("states"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json edited = valid_record();
    c.edit(edited);
    EXPECT_FALSE(record::parse(kNumber, edited.dump(), kPaths).ok());
  }
  for (const std::string text : {"", "{", "not json", R"({"plugins": [{"id": "fx.a"}]})", "[]"}) {
    EXPECT_FALSE(record::parse(kNumber, text, kPaths).ok()) << text;
  }
  EXPECT_FALSE(record::parse(record::kLastNumber + 1, valid_record().dump(), kPaths).ok());
}

TEST(StoreChangeRecordTest, NamesOfRecordsAndTemporaries) {
  auto prepared = record::parse_name("00000000000000000012.prepared.json");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->number, 12u);
  EXPECT_EQ(prepared->stage, record::Stage::Prepared);
  EXPECT_EQ(record::parse_name("00000000000000000012.done.json")->stage, record::Stage::Done);
  // A number that does not fit is still a record's name, one that cannot be read.
  auto huge = record::parse_name("99999999999999999999.prepared.json");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->number);
  EXPECT_EQ(huge->digits, "99999999999999999999");
  for (const char* other :
       {"spare", "00000000000000000012.committed.json.unreadable", "0000000000000000012.placed.json",
        "0000000000000000001a.placed.json", "00000000000000000012"}) {
    EXPECT_FALSE(record::parse_name(other)) << other;
  }

  EXPECT_EQ(record::change_digits(".plugin-update-00000000000000000003-" + kHash), "00000000000000000003");
  EXPECT_EQ(record::change_digits(".plugin-gone-00000000000000000003-1"), "00000000000000000003");
  EXPECT_FALSE(record::change_digits(".plugin-update-3-1"));
  EXPECT_FALSE(record::change_digits(kHash));
  EXPECT_TRUE(record::is_change_name(".plugin-gone-x"));
  EXPECT_FALSE(record::is_change_name(".plugin-staging"));
}

}  // namespace
