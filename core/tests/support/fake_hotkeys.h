#pragma once
// A hot-key facility that records what is asked of it and refuses the hot keys it is told to.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shortcut/hotkeys.h"

namespace test_support {

// "<modifier bits>/<code>", as the fake logs hot keys.
inline std::string hotkey_name(const shortcut::HotKey& hotkey) {
  return fmt::format("{}/{}", hotkey.modifiers, hotkey.code());
}

class FakeHotkeys : public shortcut::HotkeyFacility {
 public:
  common::Status register_hotkey(const shortcut::HotKey& hotkey) override {
    const std::string name = hotkey_name(hotkey);
    log.push_back("+" + name);
    if (refuse.count(name) != 0) return common::fail(fmt::format("{} is taken", name));
    held.insert(name);
    return {};
  }
  common::Status unregister_hotkey(const shortcut::HotKey& hotkey) override {
    const std::string name = hotkey_name(hotkey);
    log.push_back("-" + name);
    if (refuse_release) return common::fail("server gone");
    held.erase(name);
    return {};
  }

  std::vector<std::string> log;
  std::set<std::string> refuse;
  std::set<std::string> held;
  bool refuse_release = false;
};

}  // namespace test_support
