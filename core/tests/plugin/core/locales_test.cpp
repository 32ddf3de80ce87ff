#include "plugin/core/locales.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace plugin::core::locales {
namespace {

namespace fs = std::filesystem;
using test_support::capture_log;
using test_support::TempDir;
using test_support::write_file;

using ByLocale = std::map<std::string, std::string>;

class Locales : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    capture_log().take();
  }
  void put(const std::string& name, std::string_view content) { write_file(dir / name, content); }

  TempDir tmp;
  fs::path dir = tmp / "locales";
};

TEST_F(Locales, MissingFolderGivesAnEmptyTableSilently) {
  auto table = load_locales(tmp / "none");
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
  auto text = lookup_locale_key("name", table);
  EXPECT_TRUE(text.by_locale.empty());
  EXPECT_EQ(text.to_json(), nlohmann::json({{"raw", "name"}}));
  EXPECT_TRUE(capture_log().take().empty());
}

TEST_F(Locales, OnlyJsonFilesWithAStemCount) {
  put("fr.json", R"({"k":"fr"})");
  put("de.JSON", R"({"k":"de"})");
  put("notes.txt", R"({"k":"txt"})");
  put(" es .json", R"({"k":"es"})");
  put(" .json", R"({"k":"blank"})");
  fs::create_directories(dir / "it.json");
  auto text = lookup_locale_key("k", load_locales(dir));
  EXPECT_EQ(text.by_locale, (ByLocale{{"es", "es"}, {"fr", "fr"}}));
  EXPECT_EQ(text.to_json(), nlohmann::json({{"raw", "k"}, {"byLocale", {{"es", "es"}, {"fr", "fr"}}}}));
}

TEST_F(Locales, BadFilesAreLoggedAndLeftOut) {
  put("en.json", "\xEF\xBB\xBF{\"k\":\"en\"}");
  put("fr.json", R"({"k":"fr",})");
  put("de.json", "{\"k\":\"\xff\"}");
  put("nl.json", R"({"k":"nl"})");
  EXPECT_EQ(lookup_locale_key("k", load_locales(dir)).by_locale, (ByLocale{{"nl", "nl"}}));
  auto logged = capture_log().take(logger::Level::Warn);
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"[plugins] Failed to read locale file", "[plugins] Invalid locale JSON",
                                              "[plugins] Invalid locale JSON"}));
}

TEST_F(Locales, FlatMemberBeforeTheDottedPath) {
  put("a.json", R"({"effect.name":"A","effect":{"name":"B"}})");
  put("b.json", R"({"effect":{"name":"B"}})");
  put("c.json", R"({"effect":{"name":5}})");
  // A flat member that is no string is not followed by the walk.
  put("d.json", R"({"effect.name":1,"effect":{"name":"D"}})");
  put("e.json", R"({"a":{"":{"b":"empty segment"}}})");
  put("f.json", R"(["effect.name"])");
  put("g.json", R"("effect.name")");
  auto table = load_locales(dir);
  EXPECT_EQ(lookup_locale_key("effect.name", table).by_locale, (ByLocale{{"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(lookup_locale_key("a..b", table).by_locale, (ByLocale{{"e", "empty segment"}}));
}

TEST_F(Locales, WhichTextsAreLookedUp) {
  std::string key63(63, 'k');
  std::string key64(64, 'k');
  put("en.json",
      nlohmann::json{{key63, "63"}, {key64, "64"}, {"two words", "blank"}, {"tab\tkey", "tab"}, {"", "e"}}.dump());
  auto table = load_locales(dir);
  EXPECT_EQ(lookup_locale_key(key63, table).by_locale, (ByLocale{{"en", "63"}}));
  EXPECT_TRUE(lookup_locale_key(key64, table).by_locale.empty());
  EXPECT_TRUE(lookup_locale_key("two words", table).by_locale.empty());
  // Only the space character stops a lookup.
  EXPECT_EQ(lookup_locale_key("tab\tkey", table).by_locale, (ByLocale{{"en", "tab"}}));
  EXPECT_TRUE(lookup_locale_key("", table).by_locale.empty());
  EXPECT_EQ(lookup_locale_key(" two words", nullptr).raw, " two words");
}

TEST_F(Locales, TranslationsAreOrderedByCodeAndALaterDuplicateWins) {
  put("en.json", R"({"k":"en"})");
  put("de.json", R"({"k":"de"})");
  put(" de .json", R"({"k":"de2"})");
  auto table = load_locales(dir);
  ASSERT_EQ(table->size(), 3u);
  // The table keeps listing order; of the two "de" files the one listed later wins.
  std::string later;
  for (const auto& locale : *table) {
    if (locale.locale_code == "de") later = locale.document["k"];
  }
  auto text = lookup_locale_key("k", table);
  EXPECT_EQ(text.by_locale, (ByLocale{{"de", later}, {"en", "en"}}));
  EXPECT_EQ(text.to_json().dump(), R"({"byLocale":{"de":")" + later + R"(","en":"en"},"raw":"k"})");
}

TEST_F(Locales, TablesOutliveTheirHolders) {
  put("en.json", R"({"k":"en"})");
  std::weak_ptr<const std::vector<PluginLocale>> watch;
  {
    auto table = load_locales(dir);
    watch = table;
    auto copy = table;
    table.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "a table nobody holds is released";
}

}  // namespace
}  // namespace plugin::core::locales
