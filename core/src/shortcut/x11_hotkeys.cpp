// Global hot keys on X11: key grabs on the root window over a connection of their own. XCB is
// used rather than Xlib because it returns each request's error to the caller, while Xlib reports
// errors through process-wide handlers that would clash with the toolkit's.

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/x11_connect.h"
#include "shortcut/hotkeys.h"

namespace shortcut {
namespace {

constexpr uint32_t kNumLockKeysym = 0xff7f;
constexpr uint32_t kScrollLockKeysym = 0xff14;
// The modifier state bits that name a combination; lock keys are outside it.
constexpr uint16_t kComboMask = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

uint16_t x_modifiers(uint8_t modifiers) {
  uint16_t mask = 0;
  if (modifiers & kAlt) mask |= XCB_MOD_MASK_1;
  if (modifiers & kControl) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kShift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kSuper) mask |= XCB_MOD_MASK_4;
  return mask;
}

std::string describe_x_error(const xcb_generic_error_t& error) {
  switch (error.error_code) {
    case 10: return "the key combination is already taken by another program (BadAccess)";
    case 2: return "the X server refused a value (BadValue)";
    default: return fmt::format("X error {}", static_cast<int>(error.error_code));
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

class X11Hotkeys final : public HotkeyFacility {
 public:
  X11Hotkeys(xcb_connection_t* connection, xcb_window_t root, HotkeyCallback on_event)
      : connection_(connection),
        root_(root),
        symbols_(xcb_key_symbols_alloc(connection)),
        on_event_(std::move(on_event)) {
    refresh_lock_masks();
  }

  ~X11Hotkeys() override {
    if (symbols_) xcb_key_symbols_free(symbols_);
    xcb_disconnect(connection_);
  }

  common::Status register_hotkey(const HotKey& hotkey) override {
    auto keycode = keycode_of(hotkey);
    if (!keycode) return common::fail(fmt::format("key '{}' is not on the current keyboard map", hotkey.code()));
    const uint16_t base = x_modifiers(hotkey.modifiers);
    std::vector<uint16_t> grabbed;
    for (uint16_t locks : lock_combinations()) {
      auto cookie =
          xcb_grab_key_checked(connection_, 1, root_, base | locks, *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (XcbReply<xcb_generic_error_t> error{xcb_request_check(connection_, cookie)}) {
        for (uint16_t done : grabbed) xcb_ungrab_key(connection_, *keycode, root_, base | done);
        xcb_flush(connection_);
        return common::fail(fmt::format("cannot grab '{}': {}", hotkey.code(), describe_x_error(*error)));
      }
      grabbed.push_back(locks);
    }
    ids_[{*keycode, base}] = hotkey.id();
    return {};
  }

  common::Status unregister_hotkey(const HotKey& hotkey) override {
    auto keycode = keycode_of(hotkey);
    if (!keycode) return {};
    const uint16_t base = x_modifiers(hotkey.modifiers);
    if (ids_.erase({*keycode, base}) == 0) return {};
    for (uint16_t locks : lock_combinations()) {
      auto cookie = xcb_ungrab_key_checked(connection_, *keycode, root_, base | locks);
      if (XcbReply<xcb_generic_error_t> error{xcb_request_check(connection_, cookie)}) {
        return common::fail(fmt::format("cannot release '{}': {}", hotkey.code(), describe_x_error(*error)));
      }
    }
    return {};
  }

  int event_fd() const override { return xcb_get_file_descriptor(connection_); }

  bool dispatch() override {
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) {
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        handle_key(key->detail, key->state, type == XCB_KEY_PRESS);
      } else if (type == XCB_MAPPING_NOTIFY) {
        xcb_refresh_keyboard_mapping(symbols_, reinterpret_cast<xcb_mapping_notify_event_t*>(event.get()));
        refresh_lock_masks();
      }
    }
    return xcb_connection_has_error(connection_) == 0;
  }

 private:
  void handle_key(xcb_keycode_t keycode, uint16_t state, bool pressed) {
    auto it = ids_.find({keycode, static_cast<uint16_t>(state & kComboMask)});
    if (pressed) {
      // Detectable auto-repeat leaves repeated presses without releases in between: a held
      // combination is one press.
      if (!held_.insert(keycode).second) return;
    } else {
      held_.erase(keycode);
    }
    if (it != ids_.end() && on_event_) on_event_(HotkeyEvent{it->second, pressed});
  }

  std::optional<xcb_keycode_t> keycode_of(const HotKey& hotkey) const {
    std::unique_ptr<xcb_keycode_t, FreeDeleter> codes{xcb_key_symbols_get_keycode(symbols_, hotkey.keysym())};
    if (!codes || codes.get()[0] == XCB_NO_SYMBOL) return std::nullopt;
    return codes.get()[0];
  }

  // Which modifier bit a lock key sets, from the server's modifier map.
  uint16_t modifier_bit_of(uint32_t keysym) const {
    std::unique_ptr<xcb_keycode_t, FreeDeleter> codes{xcb_key_symbols_get_keycode(symbols_, keysym)};
    if (!codes) return 0;
    XcbReply<xcb_get_modifier_mapping_reply_t> map{
        xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr)};
    if (!map) return 0;
    const xcb_keycode_t* mods = xcb_get_modifier_mapping_keycodes(map.get());
    const int per = map->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < per; ++i) {
        for (const xcb_keycode_t* c = codes.get(); *c != XCB_NO_SYMBOL; ++c) {
          if (mods[mod * per + i] == *c) return static_cast<uint16_t>(1u << mod);
        }
      }
    }
    return 0;
  }

  void refresh_lock_masks() {
    num_lock_ = modifier_bit_of(kNumLockKeysym);
    if (num_lock_ == 0) num_lock_ = XCB_MOD_MASK_2;
    scroll_lock_ = modifier_bit_of(kScrollLockKeysym);
  }

  // Every combination of the lock keys, so that none of them disables a shortcut.
  std::vector<uint16_t> lock_combinations() const {
    std::set<uint16_t> out;
    const std::array<uint16_t, 3> locks = {XCB_MOD_MASK_LOCK, num_lock_, scroll_lock_};
    for (unsigned pick = 0; pick < 8; ++pick) {
      uint16_t mask = 0;
      for (unsigned bit = 0; bit < 3; ++bit) {
        if (pick & (1u << bit)) mask |= locks[bit];
      }
      if ((mask & kComboMask) == 0) out.insert(mask);
    }
    return {out.begin(), out.end()};
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  xcb_key_symbols_t* symbols_;
  HotkeyCallback on_event_;
  uint16_t num_lock_ = 0;
  uint16_t scroll_lock_ = 0;
  std::map<std::pair<xcb_keycode_t, uint16_t>, uint32_t> ids_;
  std::set<xcb_keycode_t> held_;
};

common::Result<std::unique_ptr<HotkeyFacility>> open_x11(HotkeyCallback on_event) {
  int screen_number = 0;
  xcb_connection_t* connection = platform::connect_x(nullptr, &screen_number);
  if (int error = xcb_connection_has_error(connection); error != 0) {
    xcb_disconnect(connection);
    return common::fail(fmt::format("cannot connect to the X display (xcb error {})", error));
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return common::fail("the X display has no such screen");
  }
  const xcb_window_t root = screens.data->root;

  XcbReply<xcb_xkb_use_extension_reply_t> xkb{
      xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, 1, 0), nullptr)};
  if (xkb && xkb->supported) {
    XcbReply<xcb_xkb_per_client_flags_reply_t> flags{xcb_xkb_per_client_flags_reply(
        connection,
        xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
        nullptr)};
  }
  return std::unique_ptr<HotkeyFacility>(std::make_unique<X11Hotkeys>(connection, root, std::move(on_event)));
}

}  // namespace

common::Result<HotkeyRegistrar> create_hotkey_manager(std::shared_ptr<HotkeyActionMap> map, HotkeyCallback on_event) {
  auto facility = open_x11(std::move(on_event));
  if (!facility) return common::fail(fmt::format("Failed to initialize global hotkey manager: {}", facility.error()));
  return HotkeyRegistrar{std::move(*facility), {}, std::move(map)};
}

}  // namespace shortcut
