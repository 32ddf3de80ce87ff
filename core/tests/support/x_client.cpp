#include "support/x_client.h"

#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>

namespace test_support {

XClient::XClient() {
  connection_ = xcb_connect(nullptr, nullptr);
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
  // A round trip, so the server has seen the event before the next step.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace test_support
