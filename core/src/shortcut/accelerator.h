#pragma once
// Accelerator texts ("Ctrl+Shift+L") parsed into hot keys: a set of modifiers and one key.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace shortcut {

enum Modifier : uint8_t {
  kAlt = 1 << 0,
  kControl = 1 << 1,
  kShift = 1 << 2,
  kSuper = 1 << 3,
};

struct HotKey {
  uint8_t modifiers = 0;
  // Index into the key table.
  uint16_t key = 0;

  // Depends on the modifiers and the key only: equal combinations share it.
  uint32_t id() const;
  // The key's name as keyboard event codes spell it ("KeyA", "ArrowUp", "NumpadAdd").
  std::string_view code() const;
  // The X keysym that produces the key (the unshifted one).
  uint32_t keysym() const;

  bool operator==(const HotKey&) const = default;
};

// Parts split at "+", trimmed, case-insensitive; modifiers first, then exactly one key.
common::Result<HotKey> parse_accelerator(std::string_view text);

}  // namespace shortcut
