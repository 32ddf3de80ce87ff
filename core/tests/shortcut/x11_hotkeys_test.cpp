// The X11 hot keys against a real X server (Xvfb), with key presses made through XTest.

#include <poll.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/command.h"
#include "shortcut/hotkeys.h"
#include "support/desktop.h"
#include "support/hang_guard.h"
#include "support/x_client.h"
#include "tray/tray.h"

namespace shortcut {
namespace {

using api::dto::ShortcutAction;

using test_support::XClient;
using namespace test_support::keysyms;

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = test_support::Desktop::start(false);
    REQUIRE_STARTED(std::get_if<test_support::NotStarted>(&desktop));
    desktop_.emplace(std::move(std::get<test_support::Desktop>(desktop)));
    desktop_->export_environment();
    auto [tx, rx] = common::make_channel<runtime::RuntimeCommand>();
    commands_rx_.emplace(std::move(rx));
    auto created = create_hotkey_manager(
        map_, [map = map_, tx = tx](const HotkeyEvent& event) { tray::on_hotkey_event(event, *map, tx); });
    ASSERT_TRUE(created) << created.error();
    registrar_.emplace(std::move(*created));
    other_.emplace();
  }

  // The actions sent until the sentinel (F12, bound to decrease_all_brightness) is pressed.
  std::vector<ShortcutAction> actions_until_sentinel() {
    other_->tap({kF12});
    std::vector<ShortcutAction> actions;
    const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd fd{registrar_->manager->event_fd(), POLLIN, 0};
      ::poll(&fd, 1, 20);
      registrar_->manager->dispatch();
      for (auto got = commands_rx_->receive_for(std::chrono::milliseconds(0));
           std::holds_alternative<runtime::RuntimeCommand>(got);
           got = commands_rx_->receive_for(std::chrono::milliseconds(0))) {
        auto& command = std::get<runtime::RuntimeCommand>(got);
        auto action = std::get<runtime::RuntimeCommand::GlobalAction>(command.value).action;
        if (action == ShortcutAction::DecreaseAllBrightness) return actions;
        actions.push_back(action);
      }
    }
    ADD_FAILURE() << "the sentinel key never arrived";
    return actions;
  }

  Bindings bindings(std::optional<std::string> lights_off = std::nullopt) {
    Bindings out = {{ShortcutAction::TurnAllLightsOn, std::string("Ctrl+Shift+L")},
                    {ShortcutAction::DecreaseAllBrightness, std::string("F12")}};
    if (lights_off) out.push_back({ShortcutAction::TurnAllLightsOff, lights_off});
    return out;
  }

  std::optional<test_support::Desktop> desktop_;
  std::shared_ptr<HotkeyActionMap> map_ = std::make_shared<HotkeyActionMap>();
  std::optional<runtime::CommandReceiver> commands_rx_;
  std::optional<HotkeyRegistrar> registrar_;
  std::optional<XClient> other_;
};

TEST_F(X11HotkeysTest, OnePressPerCombinationWhateverTheLocksAndHowLongItIsHeld) {
  ASSERT_TRUE(apply_bindings(*registrar_, bindings()));
  struct Case {
    std::string name;
    std::vector<uint32_t> locks;
    std::chrono::milliseconds hold;
  };
  const std::vector<Case> cases = {
      {"tap", {}, std::chrono::milliseconds(0)},
      {"held past the auto-repeat delay", {}, std::chrono::milliseconds(600)},
      {"NumLock on", {kNumLock}, std::chrono::milliseconds(0)},
      {"NumLock and CapsLock on, held", {kNumLock, kCapsLock}, std::chrono::milliseconds(600)},
  };
  for (const auto& c : cases) {
    for (uint32_t lock : c.locks) other_->tap({lock});
    other_->press(kControlL);
    other_->press(kShiftL);
    other_->press(kL);
    std::this_thread::sleep_for(c.hold);
    other_->release(kL);
    other_->release(kShiftL);
    other_->release(kControlL);
    EXPECT_EQ(actions_until_sentinel(), std::vector<ShortcutAction>{ShortcutAction::TurnAllLightsOn}) << c.name;
    for (uint32_t lock : c.locks) other_->tap({lock});
  }

  // Only the combination itself counts.
  other_->tap({kControlL, kL});
  other_->tap({kL});
  EXPECT_EQ(actions_until_sentinel(), std::vector<ShortcutAction>{});
}

TEST_F(X11HotkeysTest, ACombinationHeldByAnotherProgramIsRefusedAndThePreviousKeysStillFire) {
  ASSERT_TRUE(apply_bindings(*registrar_, bindings()));
  ASSERT_TRUE(other_->grab(kK, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
  auto applied = apply_bindings(*registrar_, bindings("Ctrl+Alt+K"));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "Failed to register global shortcuts: cannot grab 'KeyK': the key combination is already taken by another "
            "program (BadAccess)");
  other_->tap({kControlL, kShiftL, kL});
  EXPECT_EQ(actions_until_sentinel(), std::vector<ShortcutAction>{ShortcutAction::TurnAllLightsOn});

  // Once the other program lets go, the combination can be had.
  other_.reset();
  other_.emplace();
  ASSERT_TRUE(apply_bindings(*registrar_, bindings("Ctrl+Alt+K")));
  other_->tap({kControlL, kAltL, kK});
  EXPECT_EQ(actions_until_sentinel(), std::vector<ShortcutAction>{ShortcutAction::TurnAllLightsOff});
}

}  // namespace
}  // namespace shortcut
