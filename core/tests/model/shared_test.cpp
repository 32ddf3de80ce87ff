#include "model/shared.h"

#include <gtest/gtest.h>

namespace api::dto {
namespace {

using common::json::from_text;

TEST(AppConfigFile, OnlyFrontendPathIsRead) {
  auto full = from_text<PersistedAppConfigFile>(
      R"({"window":{"width":800},"closeToTray":true,"frontendPath":"/opt/ui/ui","locale":"de"})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->frontend_path, "/opt/ui/ui");
  EXPECT_FALSE(from_text<PersistedAppConfigFile>(R"({"frontendPath":null})")->frontend_path.has_value());
  EXPECT_FALSE(from_text<PersistedAppConfigFile>("{}")->frontend_path.has_value());
  EXPECT_FALSE(from_text<PersistedAppConfigFile>("[]")->frontend_path.has_value());
}

TEST(ControlResponseRecord, DecodesAndRefuses) {
  auto only_ok = from_text<ControlResponse>(R"({"ok":true})");
  ASSERT_TRUE(only_ok.ok());
  EXPECT_EQ(*only_ok, (ControlResponse{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(from_text<ControlResponse>(R"({"ok":true,"wsPort":65535,"message":null})")->ws_port, 65535);

  struct Case {
    const char* line;
    const char* error;
  };
  for (auto c :
       {Case{R"({"message":"x"})", "missing field `ok` at line 1 column 15"},
        Case{R"({"ok":true,"wsPort":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 25"},
        Case{R"({"ok":true,"wsPort":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 22"},
        Case{R"([true])", "invalid length 1, expected struct ControlResponse with 3 elements at line 1 column 6"}}) {
    auto r = from_text<ControlResponse>(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ControlResponseRecord, WritesDeclaredOrderAndLeavesOutAbsentMembers) {
  EXPECT_EQ(to_ordered_json(ControlResponse{true, std::nullopt, 4242}).dump(), R"({"ok":true,"wsPort":4242})");
  EXPECT_EQ(to_ordered_json(ControlResponse{false, "unknown command", std::nullopt}).dump(),
            R"({"ok":false,"message":"unknown command"})");
}

TEST(PluginsStateRecord, EveryValueMustBeABoolean) {
  auto state = from_text<PluginsStateDto>(R"({"effectPlugins":{"a":true}})");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->controller_plugins.empty());
  auto bad = from_text<PluginsStateDto>(R"({"effectPlugins":{"a":"yes"}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"yes\", expected a boolean at line 1 column 27");
}

}  // namespace
}  // namespace api::dto
