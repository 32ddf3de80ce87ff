#include "support/x_client.h"

#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>

#include "platform/x11_connect.h"

namespace test_support {

XClient::XClient() {
  connection_ = platform::connect_x(nullptr, nullptr);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  symbols_ = xcb_key_symbols_alloc(connection_);
}

XClient::~XClient() {
  xcb_key_symbols_free(symbols_);
  xcb_disconnect(connection_);
}

xcb_keycode_t XClient::keycode(uint32_t keysym) {
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
  EXPECT_NE(codes, nullptr) << "no key for keysym " << keysym;
  xcb_keycode_t code = codes ? codes[0] : 0;
  std::free(codes);
  return code;
}

void XClient::press(uint32_t keysym) { fake(XCB_KEY_PRESS, keysym); }

void XClient::release(uint32_t keysym) { fake(XCB_KEY_RELEASE, keysym); }

void XClient::tap(std::initializer_list<uint32_t> keys) {
  for (uint32_t k : keys) press(k);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) release(*it);
}

bool XClient::grab(uint32_t keysym, uint16_t modifiers) {
  auto cookie =
      xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode(keysym), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
  std::free(error);
  return error == nullptr;
}

void XClient::fake(uint8_t type, uint32_t keysym) {
  xcb_test_fake_input(connection_, type, keycode(keysym), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void XClient::move_pointer(int16_t x, int16_t y) {
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
  sync();
}

void XClient::button(uint8_t number, bool down) {
  xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME, XCB_NONE, 0,
                      0, 0);
  sync();
}

uint32_t XClient::pixel(int16_t x, int16_t y) {
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      connection_, xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, 1, 1, ~0u), nullptr);
  uint32_t value = 0;
  if (image != nullptr && xcb_get_image_data_length(image) >= 4) {
    const uint8_t* d = xcb_get_image_data(image);
    value = (uint32_t{d[2]} << 16) | (uint32_t{d[1]} << 8) | d[0];
  }
  std::free(image);
  return value;
}

// A round trip, so the server has seen the request before the next step.
void XClient::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

}  // namespace test_support
