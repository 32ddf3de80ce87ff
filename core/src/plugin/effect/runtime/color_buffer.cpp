#include "plugin/effect/runtime/color_buffer.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>

#include "plugin/effect/runtime/color.h"

namespace plugin::effect::runtime {
namespace {

// The type check that luaL_checkudata makes by looking the name up in the registry, at a fraction
// of the cost, which matters for methods called once per LED and frame. The methods' second upvalue
// is the first buffer made in the state (an effect's only one): the same object is a buffer at the
// price of one comparison. Any other is a buffer when its metatable is the first upvalue.
ColorBufferRecord& check_buffer(lua_State* L) {
  if (lua_rawequal(L, 1, lua_upvalueindex(2))) return *static_cast<ColorBufferRecord*>(lua_touserdata(L, 1));
  void* data = lua_touserdata(L, 1);
  if (data != nullptr && lua_getmetatable(L, 1)) {
    const bool same = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
    lua_pop(L, 1);
    if (same) return *static_cast<ColorBufferRecord*>(data);
  }
  luaL_typeerror(L, 1, kColorBufferTypeName);
  std::abort();  // luaL_typeerror does not return
}

// A number argument, as luaL_checknumber reads it, without its call for the common case.
double number_arg(lua_State* L, int index) {
  int is_number = 0;
  const lua_Number value = lua_tonumberx(L, index, &is_number);
  return is_number ? value : luaL_checknumber(L, index);
}

// The byte offset of the LED at a 1-based index (the fraction cut toward zero); nothing when the
// index is outside the attached frame, NaN and infinities included.
bool led_offset(const ColorBufferRecord& record, double index, size_t& offset) {
  if (!record.valid || record.colours == nullptr) return false;
  if (!(index >= 1.0) || !(index < static_cast<double>(record.count) + 1.0)) return false;
  offset = (static_cast<size_t>(index) - 1) * 3;
  return true;
}

uint8_t channel_byte(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= 255.0) return 255;
  return static_cast<uint8_t>(value);
}

int buffer_len(lua_State* L) {
  auto& record = check_buffer(L);
  lua_pushinteger(L, record.valid ? static_cast<lua_Integer>(record.count) : 0);
  return 1;
}

int buffer_set(lua_State* L) {
  auto& record = check_buffer(L);
  double index = number_arg(L, 2);
  double red = number_arg(L, 3);
  double green = number_arg(L, 4);
  double blue = number_arg(L, 5);
  size_t offset = 0;
  if (!led_offset(record, index, offset)) return 0;
  record.colours[offset] = channel_byte(red);
  record.colours[offset + 1] = channel_byte(green);
  record.colours[offset + 2] = channel_byte(blue);
  return 0;
}

int buffer_set_hsv(lua_State* L) {
  auto& record = check_buffer(L);
  double index = number_arg(L, 2);
  float hue = to_float(number_arg(L, 3));
  float saturation = to_float(number_arg(L, 4));
  float value = to_float(number_arg(L, 5));
  size_t offset = 0;
  if (!led_offset(record, index, offset)) return 0;
  auto rgb = hsv_to_rgb_u8(hue, saturation, value);
  record.colours[offset] = rgb[0];
  record.colours[offset + 1] = rgb[1];
  record.colours[offset + 2] = rgb[2];
  return 0;
}

}  // namespace

float to_float(double value) {
  if (value > static_cast<double>(FLT_MAX)) return INFINITY;
  if (value < -static_cast<double>(FLT_MAX)) return -INFINITY;
  return static_cast<float>(value);  // NaN stays NaN
}

ColorBufferRecord* push_color_buffer(lua_State* L) {
  auto* record = static_cast<ColorBufferRecord*>(lua_newuserdatauv(L, sizeof(ColorBufferRecord), 0));
  new (record) ColorBufferRecord();
  if (luaL_newmetatable(L, kColorBufferTypeName)) {
    static const luaL_Reg methods[] = {
        {"len", buffer_len}, {"set", buffer_set}, {"set_hsv", buffer_set_hsv}, {nullptr, nullptr}};
    luaL_newlibtable(L, methods);
    lua_pushvalue(L, -2);  // the metatable and this buffer, each method's upvalues
    lua_pushvalue(L, -4);
    luaL_setfuncs(L, methods, 2);
    lua_setfield(L, -2, "__index");
  }
  lua_setmetatable(L, -2);
  return record;
}

}  // namespace plugin::effect::runtime
