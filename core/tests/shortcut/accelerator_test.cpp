#include "shortcut/accelerator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "shortcut/hotkeys.h"

namespace shortcut {
namespace {

using api::dto::ShortcutAction;

TEST(AcceleratorTest, EveryModifierWord) {
  const std::vector<std::pair<std::string, uint8_t>> words = {{"Alt", kAlt},
                                                              {"option", kAlt},
                                                              {"CTRL", kControl},
                                                              {"Control", kControl},
                                                              {"CmdOrCtrl", kControl},
                                                              {"CmdOrControl", kControl},
                                                              {"CommandOrCtrl", kControl},
                                                              {"commandorcontrol", kControl},
                                                              {"Shift", kShift},
                                                              {"Super", kSuper},
                                                              {"Cmd", kSuper},
                                                              {"command", kSuper}};
  for (const auto& [word, modifier] : words) {
    auto parsed = parse_accelerator(word + "+A");
    ASSERT_TRUE(parsed) << word << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, modifier) << word;
    EXPECT_EQ(parsed->code(), "KeyA") << word;
  }
  auto all = parse_accelerator(" alt + Ctrl+SHIFT+ super +F5");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->modifiers, kAlt | kControl | kShift | kSuper);
}

// Each row: the names a key accepts, its code and its keysym.
struct KeyRow {
  std::vector<std::string> names;
  std::string code;
  uint32_t keysym;
};

std::vector<KeyRow> key_rows() {
  std::vector<KeyRow> rows;
  for (char c = 'A'; c <= 'Z'; ++c) {
    rows.push_back(
        {{std::string("Key") + c, std::string(1, c)}, std::string("Key") + c, static_cast<uint32_t>(c - 'A' + 'a')});
  }
  for (char c = '0'; c <= '9'; ++c) {
    rows.push_back({{std::string("Digit") + c, std::string(1, c)}, std::string("Digit") + c, static_cast<uint32_t>(c)});
  }
  const std::vector<KeyRow> named = {
      {{"Backquote", "`"}, "Backquote", 0x60},
      {{"Backslash", "\\"}, "Backslash", 0x5c},
      {{"BracketLeft", "["}, "BracketLeft", 0x5b},
      {{"BracketRight", "]"}, "BracketRight", 0x5d},
      {{"Comma", ","}, "Comma", 0x2c},
      {{"Equal", "="}, "Equal", 0x3d},
      {{"Minus", "-"}, "Minus", 0x2d},
      {{"Period", "."}, "Period", 0x2e},
      {{"Quote", "'"}, "Quote", 0x27},
      {{"Semicolon", ";"}, "Semicolon", 0x3b},
      {{"Slash", "/"}, "Slash", 0x2f},
      {{"Backspace"}, "Backspace", 0xff08},
      {{"CapsLock"}, "CapsLock", 0xffe5},
      {{"Enter"}, "Enter", 0xff0d},
      {{"Space"}, "Space", 0x20},
      {{"Tab"}, "Tab", 0xff09},
      {{"Delete"}, "Delete", 0xffff},
      {{"End"}, "End", 0xff57},
      {{"Home"}, "Home", 0xff50},
      {{"Insert"}, "Insert", 0xff63},
      {{"PageDown"}, "PageDown", 0xff56},
      {{"PageUp"}, "PageUp", 0xff55},
      {{"PrintScreen"}, "PrintScreen", 0xff61},
      {{"ScrollLock"}, "ScrollLock", 0xff14},
      {{"Pause"}, "Pause", 0xff13},
      {{"Escape", "Esc"}, "Escape", 0xff1b},
      {{"ArrowUp", "Up"}, "ArrowUp", 0xff52},
      {{"ArrowDown", "Down"}, "ArrowDown", 0xff54},
      {{"ArrowLeft", "Left"}, "ArrowLeft", 0xff51},
      {{"ArrowRight", "Right"}, "ArrowRight", 0xff53},
      {{"NumLock"}, "NumLock", 0xff7f},
      {{"NumpadAdd", "NumAdd", "NumPlus", "NumpadPlus"}, "NumpadAdd", 0xffab},
      {{"NumpadSubtract", "NumSubtract"}, "NumpadSubtract", 0xffad},
      {{"NumpadMultiply", "NumMultiply"}, "NumpadMultiply", 0xffaa},
      {{"NumpadDivide", "NumDivide"}, "NumpadDivide", 0xffaf},
      {{"NumpadDecimal", "NumDecimal"}, "NumpadDecimal", 0xffae},
      {{"NumpadEnter", "NumEnter"}, "NumpadEnter", 0xff8d},
      {{"NumpadEqual", "NumEqual"}, "NumpadEqual", 0xffbd},
      {{"AudioVolumeUp", "VolumeUp"}, "AudioVolumeUp", 0x1008ff13},
      {{"AudioVolumeDown", "VolumeDown"}, "AudioVolumeDown", 0x1008ff11},
      {{"AudioVolumeMute", "VolumeMute"}, "AudioVolumeMute", 0x1008ff12},
      {{"MediaPlayPause"}, "MediaPlayPause", 0x1008ff14},
      {{"MediaPause"}, "MediaPause", 0x1008ff31},
      {{"MediaStop"}, "MediaStop", 0x1008ff15},
      {{"MediaTrackNext"}, "MediaTrackNext", 0x1008ff17},
      {{"MediaTrackPrevious"}, "MediaTrackPrevious", 0x1008ff16},
  };
  rows.insert(rows.end(), named.begin(), named.end());
  for (int i = 1; i <= 24; ++i) rows.push_back({{"F" + std::to_string(i)}, "F" + std::to_string(i), 0xffbeu + i - 1});
  for (int i = 0; i <= 9; ++i) {
    rows.push_back(
        {{"Numpad" + std::to_string(i), "Num" + std::to_string(i)}, "Numpad" + std::to_string(i), 0xffb0u + i});
  }
  return rows;
}

TEST(AcceleratorTest, EveryKeyWithItsShortFormsInAnyCase) {
  std::vector<uint32_t> ids;
  for (const auto& row : key_rows()) {
    for (const auto& name : row.names) {
      for (const auto& spelled : {name, common::ascii_lower(name), common::ascii_upper(name)}) {
        auto parsed = parse_accelerator(spelled);
        ASSERT_TRUE(parsed) << spelled << ": " << parsed.error();
        EXPECT_EQ(parsed->code(), row.code) << spelled;
        EXPECT_EQ(parsed->keysym(), row.keysym) << spelled;
        EXPECT_EQ(parsed->modifiers, 0) << spelled;
      }
    }
    ids.push_back(parse_accelerator(row.code)->id());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two keys share an id";
}

TEST(AcceleratorTest, EqualCombinationsShareTheirId) {
  const std::vector<std::pair<std::string, std::string>> same = {{"ctrl + a", "Control+KeyA"},
                                                                 {"Ctrl+Shift+L", "shift+ctrl+l"},
                                                                 {"Alt+Up", "option+ArrowUp"},
                                                                 {"Cmd+Num5", "Super+Numpad5"}};
  for (const auto& [a, b] : same) EXPECT_EQ(parse_accelerator(a)->id(), parse_accelerator(b)->id()) << a << " / " << b;
  const std::vector<std::pair<std::string, std::string>> different = {
      {"Ctrl+A", "Ctrl+Shift+A"}, {"Ctrl+A", "Alt+A"}, {"A", "B"}, {"Super+A", "A"}};
  for (const auto& [a, b] : different)
    EXPECT_NE(parse_accelerator(a)->id(), parse_accelerator(b)->id()) << a << " / " << b;
}

// Refused accelerators, as apply_bindings reports them.
TEST(AcceleratorTest, MalformedAcceleratorsAreRefusedWithTheActionName) {
  struct Case {
    std::string accelerator;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Ctrl+L+Shift", "accelerator 'Ctrl+L+Shift' must name its modifiers first and then exactly one key"},
      {"Ctrl+", "empty part in accelerator 'Ctrl+'"},
      {"Ctrl++A", "empty part in accelerator 'Ctrl++A'"},
      {"Ctrl+LL", "unsupported key 'LL'"},
      {"Ctrl+Shift", "accelerator 'Ctrl+Shift' must name its modifiers first and then exactly one key"},
      {"A+B", "accelerator 'A+B' must name its modifiers first and then exactly one key"},
      {"Hyper+A", "unsupported key 'Hyper'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.accelerator);
    ASSERT_FALSE(parsed) << c.accelerator;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

}  // namespace
}  // namespace shortcut
