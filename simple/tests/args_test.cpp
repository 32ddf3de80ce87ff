#include "lib/args.h"

#include <gtest/gtest.h>

namespace tevra {
namespace {

struct ArgsCase {
  const char* name;
  std::vector<std::string> argv;
  ShellArgs expected;
};

class ShellArgsTable : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ShellArgsTable, ParsesSwitches) { EXPECT_EQ(parse_shell_args(GetParam().argv), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellArgsTable,
    ::testing::Values(
        ArgsCase{"none", {"tevra"}, {}}, ArgsCase{"port_zero", {"tevra", "--ws-port", "0"}, {false, false, 0}},
        ArgsCase{"plus_sign", {"tevra", "--ws-port", "+4000"}, {false, false, 4000}},
        ArgsCase{"too_large", {"tevra", "--ws-port", "70000"}, {}},
        ArgsCase{"negative", {"tevra", "--ws-port", "-5"}, {}}, ArgsCase{"last_argument", {"tevra", "--ws-port"}, {}},
        ArgsCase{"first_pair_decides", {"tevra", "--ws-port", "x", "--ws-port", "4000"}, {}},
        ArgsCase{"max_port", {"tevra", "--ws-port", "65535"}, {false, false, 65535}},
        ArgsCase{"lone_plus", {"tevra", "--ws-port", "+"}, {}},
        // The pairs overlap: a switch at an odd position is found too.
        ArgsCase{"after_other_argument", {"tevra", "extra", "--ws-port", "12"}, {false, false, 12}},
        ArgsCase{"autostart_with_port", {"tevra", "--autostart-silent", "--ws-port", "9"}, {false, true, 9}},
        ArgsCase{"both_switches", {"tevra", "--autostart-silent", "--core-shutdown-ui"}, {true, true, std::nullopt}},
        ArgsCase{"switch_as_program_path", {"--core-shutdown-ui"}, {true, false, std::nullopt}},
        ArgsCase{"case_matters", {"tevra", "--Core-Shutdown-UI", "--WS-PORT", "5"}, {}},
        ArgsCase{"port_value_is_a_switch", {"tevra", "--ws-port", "--autostart-silent"}, {false, true, std::nullopt}},
        // Not UTF-8: it matches nothing and does not end the process.
        ArgsCase{"not_utf8", {"tevra", "--core-shutdown-ui\xff", "\xc3\x28", "--ws-port", "\xff"}, {}},
        ArgsCase{"not_utf8_beside_switch", {"tevra", "\xfe\xfe", "--autostart-silent"}, {false, true, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePort, GivesTheReasonOfEachFailure) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"", "cannot parse integer from empty string"},
                                         {"+", "cannot parse integer from empty string"},
                                         {"12a", "invalid digit found in string"},
                                         {"-5", "invalid digit found in string"},
                                         {" 5", "invalid digit found in string"},
                                         {"70000", "number too large to fit in target type"},
                                         {"99999999999999999999", "number too large to fit in target type"}}) {
    auto parsed = parse_port(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  EXPECT_EQ(*parse_port("+00080"), 80);
}

}  // namespace
}  // namespace tevra
