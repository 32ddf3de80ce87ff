#include "plugin/core/registry_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace {

using plugin::core::RegistryEntry;
using plugin::core::RegistryIndex;
using plugin::core::RegistrySource;
namespace index_io = plugin::core::registry_index;
using test_support::read_file;
using test_support::write_file;

class RegistryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::capture_log().take(); }
  std::filesystem::path dir() const { return tmp.path() / "plugins"; }
  test_support::TempDir tmp;
};

TEST_F(RegistryIndexTest, EmptyIndexIsWrittenAsFourLinesWithoutFinalNewline) {
  ASSERT_TRUE(index_io::save_registry_index(dir(), RegistryIndex{}).ok());
  EXPECT_EQ(read_file(dir() / "registry.json"), "{\n  \"schemaVersion\": 1,\n  \"plugins\": {}\n}");
  EXPECT_FALSE(std::filesystem::exists(dir() / "registry.json.tmp"));
}

TEST_F(RegistryIndexTest, OneEntryIsWrittenInDeclaredOrderAndReadBack) {
  RegistryIndex index;
  index.upsert("demo", RegistryEntry{"0123456789abcdef", "effect", "1.2.0", "acme", RegistrySource::ImportDev,
                                     "2024-02-29T23:59:58Z"});
  ASSERT_TRUE(index_io::save_registry_index(dir(), index).ok());
  EXPECT_EQ(read_file(dir() / "registry.json"),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"plugins\": {\n"
            "    \"demo\": {\n"
            "      \"hashedDir\": \"0123456789abcdef\",\n"
            "      \"type\": \"effect\",\n"
            "      \"version\": \"1.2.0\",\n"
            "      \"publisher\": \"acme\",\n"
            "      \"source\": \"import-dev\",\n"
            "      \"importedAt\": \"2024-02-29T23:59:58Z\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(index_io::load_registry_index(dir()), index);
}

TEST_F(RegistryIndexTest, SaveReplacesAnExistingIndexByRename) {
  write_file(dir() / "registry.json", "old");
  RegistryIndex index;
  index.schema_version = 7;
  ASSERT_TRUE(index_io::save_registry_index(dir(), index).ok());
  EXPECT_EQ(index_io::load_registry_index(dir()).schema_version, 7u);
}

// The file keeps the previous index; the run goes on with the new one until it can be written.
TEST_F(RegistryIndexTest, FailedSaveKeepsThePreviousFileAndTheNewIndexUntilWritten) {
  // A folder in the temporary file's place makes the write fail before anything is renamed.
  std::filesystem::create_directories(dir() / "registry.json.tmp");
  write_file(dir() / "registry.json", R"({"schemaVersion": 1, "plugins": {}})");
  RegistryIndex index;
  index.upsert("fx.a", {"h", "effect", "1", "p", plugin::core::RegistrySource::Package, std::nullopt});
  auto saved = index_io::save_registry_index(dir(), index);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("Failed to write registry index tmp: ")) << saved.error();
  EXPECT_EQ(read_file(dir() / "registry.json"), R"({"schemaVersion": 1, "plugins": {}})");
  EXPECT_EQ(index_io::load_registry_index(dir() / "."), index);

  auto blocked = index_io::write_kept(dir());
  EXPECT_FALSE(blocked.ok());
  std::filesystem::remove(dir() / "registry.json.tmp");
  auto written = index_io::write_kept(dir());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(*written);
  EXPECT_EQ(index_io::parse(read_file(dir() / "registry.json")).value(), index);
  EXPECT_FALSE(index_io::write_kept(dir()).value()) << "nothing is kept once written";
}

TEST_F(RegistryIndexTest, MissingFileReadsAsEmptyWithoutWarning) {
  EXPECT_EQ(index_io::load_registry_index(dir()), RegistryIndex{});
  EXPECT_TRUE(test_support::capture_log().take(logger::Level::Warn).empty());
}

struct InvalidCase {
  const char* name;
  const char* text;
};

class InvalidIndexTest : public RegistryIndexTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidIndexTest, ReadsAsEmptyWithWarning) {
  write_file(dir() / "registry.json", GetParam().text);
  EXPECT_EQ(index_io::load_registry_index(dir()), RegistryIndex{});
  auto entries = test_support::capture_log().take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[plugins] Invalid registry index JSON, starting fresh");
  EXPECT_EQ(entries[0].fields["file"], (dir() / "registry.json").string());
  EXPECT_FALSE(entries[0].fields["err"].empty());
}

constexpr const char* kEntry = R"("hashedDir":"h","type":"effect","version":"1","publisher":"p")";

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidIndexTest,
    ::testing::Values(
        InvalidCase{"NoSchemaVersion", R"({"plugins":{}})"}, InvalidCase{"NoPlugins", R"({"schemaVersion":1})"},
        InvalidCase{
            "SourceInOtherCase",
            R"({"schemaVersion":1,"plugins":{"a":{"hashedDir":"h","type":"effect","version":"1","publisher":"p","source":"Import"}}})"},
        InvalidCase{
            "UnknownSource",
            R"({"schemaVersion":1,"plugins":{"a":{"hashedDir":"h","type":"effect","version":"1","publisher":"p","source":"store"}}})"},
        InvalidCase{"NegativeVersion", R"({"schemaVersion":-1,"plugins":{}})"},
        InvalidCase{"VersionTooLarge", R"({"schemaVersion":4294967296,"plugins":{}})"},
        InvalidCase{
            "MissingHashedDir",
            R"({"schemaVersion":1,"plugins":{"a":{"type":"effect","version":"1","publisher":"p","source":"import"}}})"},
        InvalidCase{"RepeatedMember", R"({"schemaVersion":1,"schemaVersion":1,"plugins":{}})"},
        InvalidCase{
            "ImportedAtNumber",
            R"({"schemaVersion":1,"plugins":{"a":{"hashedDir":"h","type":"effect","version":"1","publisher":"p","source":"import","importedAt":5}}})"},
        InvalidCase{"TrailingText", R"({"schemaVersion":1,"plugins":{}} x)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryIndexTest, UnknownMembersAreDroppedAndNullImportTimeIsAbsent) {
  write_file(dir() / "registry.json", std::string(R"({"extra":true,"schemaVersion":7,"plugins":{"b":{)") + kEntry +
                                          R"(,"source":"manual","importedAt":null,"note":"x"},"a":{)" + kEntry +
                                          R"(,"source":"package"},"b":{)" + kEntry + R"(,"source":"import"}}})");
  auto index = index_io::load_registry_index(dir());
  EXPECT_EQ(index.schema_version, 7u);
  ASSERT_EQ(index.plugins.size(), 2u);
  // The later of two entries with one id wins.
  EXPECT_EQ(index.plugins.at("b").source, RegistrySource::Import);
  EXPECT_FALSE(index.plugins.at("a").imported_at.has_value());
  ASSERT_TRUE(index_io::save_registry_index(dir(), index).ok());
  auto text = read_file(dir() / "registry.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("importedAt"), std::string::npos);
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
}

TEST_F(RegistryIndexTest, UpsertReplacesTheWholeEntryAndRemoveOfUnknownIdChangesNothing) {
  RegistryIndex index;
  index.upsert("a", RegistryEntry{"h", "effect", "1", "p", RegistrySource::Import, "x"});
  index.upsert("a", RegistryEntry{"h2", "controller", "2", "q", RegistrySource::Package, std::nullopt});
  EXPECT_EQ(index.plugins.at("a"),
            (RegistryEntry{"h2", "controller", "2", "q", RegistrySource::Package, std::nullopt}));
  auto before = index;
  index.remove("missing");
  EXPECT_EQ(index, before);
}

TEST(ImportedAtTest, FormatsUtcSecondsAndClampsBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(index_io::format_imported_at(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(index_io::format_imported_at(system_clock::time_point{} - hours(48)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(index_io::format_imported_at(sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(58) +
                                         milliseconds(999)),
            "2024-02-29T23:59:58Z");
}

}  // namespace
