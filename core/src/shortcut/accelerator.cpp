#include "shortcut/accelerator.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace shortcut {
namespace {

struct KeyName {
  std::string_view code;
  uint32_t keysym;
  // Further names accepted besides the code (compared without regard to case).
  std::array<std::string_view, 3> aliases{};
};

// Keysym values of X11's keysymdef.h and XF86keysym.h.
constexpr uint32_t kF1 = 0xffbe;
constexpr uint32_t kKeypad0 = 0xffb0;

std::vector<KeyName> build_key_table() {
  std::vector<KeyName> keys;
  static const std::array<std::string, 26> letter_codes = [] {
    std::array<std::string, 26> out;
    for (int i = 0; i < 26; ++i) out[i] = std::string("Key") + static_cast<char>('A' + i);
    return out;
  }();
  static const std::array<std::string, 26> letters = [] {
    std::array<std::string, 26> out;
    for (int i = 0; i < 26; ++i) out[i] = std::string(1, static_cast<char>('A' + i));
    return out;
  }();
  for (int i = 0; i < 26; ++i) keys.push_back({letter_codes[i], static_cast<uint32_t>('a' + i), {letters[i]}});

  static const std::array<std::string, 10> digit_codes = [] {
    std::array<std::string, 10> out;
    for (int i = 0; i < 10; ++i) out[i] = std::string("Digit") + static_cast<char>('0' + i);
    return out;
  }();
  static const std::array<std::string, 10> digits = [] {
    std::array<std::string, 10> out;
    for (int i = 0; i < 10; ++i) out[i] = std::string(1, static_cast<char>('0' + i));
    return out;
  }();
  for (int i = 0; i < 10; ++i) keys.push_back({digit_codes[i], static_cast<uint32_t>('0' + i), {digits[i]}});

  const std::array<KeyName, 11> punctuation = {{{"Backquote", 0x60, {"`"}},
                                                {"Backslash", 0x5c, {"\\"}},
                                                {"BracketLeft", 0x5b, {"["}},
                                                {"BracketRight", 0x5d, {"]"}},
                                                {"Comma", 0x2c, {","}},
                                                {"Equal", 0x3d, {"="}},
                                                {"Minus", 0x2d, {"-"}},
                                                {"Period", 0x2e, {"."}},
                                                {"Quote", 0x27, {"'"}},
                                                {"Semicolon", 0x3b, {";"}},
                                                {"Slash", 0x2f, {"/"}}}};
  keys.insert(keys.end(), punctuation.begin(), punctuation.end());

  static const std::array<std::string, 24> function_codes = [] {
    std::array<std::string, 24> out;
    for (int i = 0; i < 24; ++i) out[i] = fmt::format("F{}", i + 1);
    return out;
  }();
  for (int i = 0; i < 24; ++i) keys.push_back({function_codes[i], kF1 + static_cast<uint32_t>(i), {}});

  const std::array<KeyName, 19> editing = {{{"Backspace", 0xff08, {}},
                                            {"CapsLock", 0xffe5, {}},
                                            {"Enter", 0xff0d, {}},
                                            {"Space", 0x20, {}},
                                            {"Tab", 0xff09, {}},
                                            {"Delete", 0xffff, {}},
                                            {"End", 0xff57, {}},
                                            {"Home", 0xff50, {}},
                                            {"Insert", 0xff63, {}},
                                            {"PageDown", 0xff56, {}},
                                            {"PageUp", 0xff55, {}},
                                            {"PrintScreen", 0xff61, {}},
                                            {"ScrollLock", 0xff14, {}},
                                            {"Pause", 0xff13, {}},
                                            {"Escape", 0xff1b, {"Esc"}},
                                            {"ArrowUp", 0xff52, {"Up"}},
                                            {"ArrowDown", 0xff54, {"Down"}},
                                            {"ArrowLeft", 0xff51, {"Left"}},
                                            {"ArrowRight", 0xff53, {"Right"}}}};
  keys.insert(keys.end(), editing.begin(), editing.end());

  keys.push_back({"NumLock", 0xff7f, {}});
  static const std::array<std::pair<std::string, std::string>, 10> keypad_digits = [] {
    std::array<std::pair<std::string, std::string>, 10> out;
    for (int i = 0; i < 10; ++i) out[i] = {fmt::format("Numpad{}", i), fmt::format("Num{}", i)};
    return out;
  }();
  for (int i = 0; i < 10; ++i) {
    keys.push_back({keypad_digits[i].first, kKeypad0 + static_cast<uint32_t>(i), {keypad_digits[i].second}});
  }
  const std::array<KeyName, 15> rest = {{{"NumpadAdd", 0xffab, {"NumAdd", "NumPlus", "NumpadPlus"}},
                                         {"NumpadSubtract", 0xffad, {"NumSubtract"}},
                                         {"NumpadMultiply", 0xffaa, {"NumMultiply"}},
                                         {"NumpadDivide", 0xffaf, {"NumDivide"}},
                                         {"NumpadDecimal", 0xffae, {"NumDecimal"}},
                                         {"NumpadEnter", 0xff8d, {"NumEnter"}},
                                         {"NumpadEqual", 0xffbd, {"NumEqual"}},
                                         {"AudioVolumeUp", 0x1008ff13, {"VolumeUp"}},
                                         {"AudioVolumeDown", 0x1008ff11, {"VolumeDown"}},
                                         {"AudioVolumeMute", 0x1008ff12, {"VolumeMute"}},
                                         {"MediaPlayPause", 0x1008ff14, {}},
                                         {"MediaPause", 0x1008ff31, {}},
                                         {"MediaStop", 0x1008ff15, {}},
                                         {"MediaTrackNext", 0x1008ff17, {}},
                                         {"MediaTrackPrevious", 0x1008ff16, {}}}};
  keys.insert(keys.end(), rest.begin(), rest.end());
  return keys;
}

const std::vector<KeyName>& key_table() {
  static const std::vector<KeyName> table = build_key_table();
  return table;
}

bool same_word(std::string_view a, std::string_view b) { return common::ascii_upper(a) == common::ascii_upper(b); }

std::optional<size_t> find_key(std::string_view name) {
  const auto& table = key_table();
  for (size_t i = 0; i < table.size(); ++i) {
    if (same_word(table[i].code, name)) return i;
    for (auto alias : table[i].aliases) {
      if (!alias.empty() && same_word(alias, name)) return i;
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> find_modifier(std::string_view word) {
  const std::string upper = common::ascii_upper(word);
  if (upper == "ALT" || upper == "OPTION") return kAlt;
  if (upper == "CTRL" || upper == "CONTROL" || upper == "CMDORCTRL" || upper == "CMDORCONTROL" ||
      upper == "COMMANDORCTRL" || upper == "COMMANDORCONTROL") {
    return kControl;
  }
  if (upper == "SHIFT") return kShift;
  if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND") return kSuper;
  return std::nullopt;
}

}  // namespace

uint32_t HotKey::id() const { return (static_cast<uint32_t>(modifiers) << 16) | key; }

std::string_view HotKey::code() const { return key_table().at(key).code; }

uint32_t HotKey::keysym() const { return key_table().at(key).keysym; }

common::Result<HotKey> parse_accelerator(std::string_view text) {
  HotKey hotkey;
  bool have_key = false;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    const std::string_view part = common::trim_unicode(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (part.empty()) return common::fail(fmt::format("empty part in accelerator '{}'", text));
    if (have_key) {
      return common::fail(fmt::format("accelerator '{}' must name its modifiers first and then exactly one key", text));
    }
    if (auto modifier = find_modifier(part); modifier && plus != std::string_view::npos) {
      hotkey.modifiers |= *modifier;
    } else if (auto index = find_key(part)) {
      hotkey.key = static_cast<uint16_t>(*index);
      have_key = true;
    } else if (modifier) {
      // A modifier word in the last place leaves the combination without a key.
      return common::fail(fmt::format("accelerator '{}' must name its modifiers first and then exactly one key", text));
    } else {
      return common::fail(fmt::format("unsupported key '{}'", part));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return hotkey;
}

}  // namespace shortcut
