#pragma once
// The LED colour buffer an effect script writes on every tick: a Lua userdata with the methods
// len, set and set_hsv that writes straight into the runner's frame while it is attached, and is
// inert (length 0, writes ignored) at every other time.

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

namespace plugin::effect::runtime {

// The Lua type name of the userdata (its metatable in the registry).
inline constexpr char kColorBufferTypeName[] = "core_lib::plugin::effect::runtime::SharedColorBuffer";

// The state behind the userdata: the frame of the current tick, 3 bytes a LED, red first.
struct ColorBufferRecord {
  uint8_t* colours = nullptr;
  size_t count = 0;
  bool valid = false;

  void attach(uint8_t* frame, size_t leds) {
    colours = frame;
    count = leds;
    valid = true;
  }
  void detach() {
    colours = nullptr;
    count = 0;
    valid = false;
  }
};

// Pushes a new buffer userdata (detached) and returns its record, which lives as long as the
// userdata. Raises a Lua error when memory runs out: call in protected mode.
ColorBufferRecord* push_color_buffer(lua_State* L);

// A Lua number as a float without an undefined conversion: out-of-range values become infinite.
float to_float(double value);

}  // namespace plugin::effect::runtime
