#pragma once
// Another client of the test's X display: it types through XTest and can hold key grabs of its own.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <initializer_list>

namespace test_support {

namespace keysyms {
inline constexpr uint32_t kControlL = 0xffe3;
inline constexpr uint32_t kShiftL = 0xffe1;
inline constexpr uint32_t kAltL = 0xffe9;
inline constexpr uint32_t kNumLock = 0xff7f;
inline constexpr uint32_t kCapsLock = 0xffe5;
inline constexpr uint32_t kL = 'l';
inline constexpr uint32_t kK = 'k';
inline constexpr uint32_t kF12 = 0xffc9;
}  // namespace keysyms

class XClient {
 public:
  // Connects to $DISPLAY.
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  xcb_keycode_t keycode(uint32_t keysym);
  void press(uint32_t keysym);
  void release(uint32_t keysym);
  // Presses the keys in order and releases them in reverse.
  void tap(std::initializer_list<uint32_t> keys);
  // Grabs the key with exactly these modifiers on the root window; false when refused.
  bool grab(uint32_t keysym, uint16_t modifiers);

  // The pointer: moved to a place on the root window, button 1 (left) pressed or released there.
  void move_pointer(int16_t x, int16_t y);
  void button(uint8_t number, bool down);
  // The colour shown at a place of the root window, 0xRRGGBB (24-bit displays).
  uint32_t pixel(int16_t x, int16_t y);

 private:
  void fake(uint8_t type, uint32_t keysym);
  void sync();

  xcb_connection_t* connection_;
  xcb_window_t root_;
  xcb_key_symbols_t* symbols_;
};

}  // namespace test_support
