#include "shortcut/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "support/fake_hotkeys.h"
#include "support/hang_guard.h"
#include "tray/tray.h"

namespace shortcut {
namespace {

using api::dto::ShortcutAction;
using api::dto::ShortcutBindingDto;

TEST(ShortcutRuntimeTest, StartsWithFiveUnboundActions) {
  auto runtime = ShortcutRuntime::create().runtime;
  EXPECT_EQ(runtime->current_bindings(), api::dto::default_shortcut_bindings());
}

TEST(ShortcutRuntimeTest, StoredBindingsAreAlwaysNormalised) {
  auto runtime = ShortcutRuntime::create().runtime;
  runtime->set_bindings({{ShortcutAction::ToggleAllLights, std::string(" Ctrl+A ")},
                         {ShortcutAction::TurnAllLightsOn, std::string("   ")},
                         {ShortcutAction::ToggleAllLights, std::string("Ctrl+B")}});
  auto stored = runtime->current_bindings();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0], (ShortcutBindingDto{ShortcutAction::TurnAllLightsOn, std::nullopt}));
  EXPECT_EQ(stored[2], (ShortcutBindingDto{ShortcutAction::ToggleAllLights, std::string("Ctrl+B")}));
}

// A registrar over the fake facility, for the tray's side of an update.
struct FakeRegistrar {
  FakeRegistrar() {
    auto owned = std::make_unique<test_support::FakeHotkeys>();
    fake = owned.get();
    registrar = HotkeyRegistrar{std::move(owned), {}, std::make_shared<HotkeyActionMap>()};
  }
  test_support::FakeHotkeys* fake;
  HotkeyRegistrar registrar;
};

const ShortcutRuntime::Bindings kUpdate = {{ShortcutAction::DecreaseAllBrightness, std::string("Alt+Down ")}};

TEST(ShortcutRuntimeTest, AnUpdateIsStoredOnlyWhenTheTrayRegistersIt) {
  struct Case {
    std::string name;
    std::function<void(ShortcutUpdateRequest, FakeRegistrar&)> tray;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"registered", [](ShortcutUpdateRequest r, FakeRegistrar& f) { tray::serve_update(std::move(r), &f.registrar); },
       std::nullopt},
      {"refused",
       [](ShortcutUpdateRequest r, FakeRegistrar& f) {
         f.fake->refuse = {"1/ArrowDown"};
         tray::serve_update(std::move(r), &f.registrar);
       },
       "Failed to register global shortcuts: 1/ArrowDown is taken"},
      {"no hot keys", [](ShortcutUpdateRequest r, FakeRegistrar&) { tray::serve_update(std::move(r), nullptr); },
       "Global shortcuts are unavailable in the tray runtime"},
      {"dropped unanswered", [](ShortcutUpdateRequest, FakeRegistrar&) {}, "Global shortcut runtime is unavailable"},
  };
  for (const auto& c : cases) {
    auto [runtime, updates] = ShortcutRuntime::create();
    FakeRegistrar registrar;
    std::jthread tray([&, rx = std::move(updates)]() mutable {
      if (auto request = rx.receive()) c.tray(std::move(*request), registrar);
    });
    auto result = runtime->apply_update(kUpdate);
    tray.join();
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      EXPECT_EQ(runtime->current_bindings(), api::dto::default_shortcut_bindings()) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->at(4), (ShortcutBindingDto{ShortcutAction::DecreaseAllBrightness, std::string("Alt+Down")}));
      EXPECT_EQ(runtime->current_bindings(), *result);
      EXPECT_EQ(registrar.fake->held, (std::set<std::string>{"1/ArrowDown"}));
    }
  }
}

TEST(ShortcutRuntimeTest, WithoutATrayAnUpdateFailsAtOnce) {
  auto runtime = ShortcutRuntime::create().runtime;  // the receiver is dropped here
  auto result = runtime->apply_update(kUpdate);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to queue shortcut update: channel closed");
}

TEST(ShortcutRuntimeTest, ARequestGivenUpBeforeTheTrayGetsToItIsSkipped) {
  auto [runtime, updates] = ShortcutRuntime::create(std::chrono::milliseconds(20));
  FakeRegistrar registrar;
  std::promise<void> requester_done;
  // A slow tray: it takes the request only after the requester has given up.
  std::jthread tray([&, rx = std::move(updates), done = requester_done.get_future()]() mutable {
    done.wait();
    if (auto request = rx.receive()) tray::serve_update(std::move(*request), &registrar.registrar);
  });
  auto result = runtime->apply_update(kUpdate);
  requester_done.set_value();
  tray.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Timed out while applying global shortcut update");
  EXPECT_TRUE(registrar.fake->log.empty()) << "the tray left the abandoned request untouched";
  EXPECT_EQ(runtime->current_bindings(), api::dto::default_shortcut_bindings());
}

TEST(ShortcutRuntimeTest, ARequestTheTrayHasClaimedWaitsForItsAnswer) {
  auto [runtime, updates] = ShortcutRuntime::create(std::chrono::milliseconds(20));
  std::jthread tray([rx = std::move(updates)]() mutable {
    while (auto request = rx.receive()) {
      // On a busy machine the requester may give up before the claim; it then asks again.
      if (!request->claim()) continue;
      // Registering takes longer than the requester's time-out.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      request->answer({});
      return;
    }
  });
  common::Result<ShortcutRuntime::Bindings> result = common::fail("not asked");
  for (const auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
       !result && std::chrono::steady_clock::now() < until;) {
    result = runtime->apply_update(kUpdate);
    if (!result) {
      ASSERT_EQ(result.error(), "Timed out while applying global shortcut update");
    }
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(runtime->current_bindings(), *result);
  EXPECT_EQ(result->at(4).accelerator, "Alt+Down");
}

TEST(ShortcutRuntimeTest, TheStoredListFollowsTheOrderOfRegistration) {
  auto [runtime, updates] = ShortcutRuntime::create();
  FakeRegistrar registrar;
  std::vector<std::string> served;
  std::jthread tray([&, rx = std::move(updates)]() mutable {
    for (int i = 0; i < 2; ++i) {
      auto request = rx.receive();
      served.push_back(*request->bindings()[2].accelerator);
      tray::serve_update(std::move(*request), &registrar.registrar);
    }
  });
  std::jthread first([&] { (void)runtime->apply_update({{ShortcutAction::ToggleAllLights, std::string("Ctrl+1")}}); });
  std::jthread second([&] { (void)runtime->apply_update({{ShortcutAction::ToggleAllLights, std::string("Ctrl+2")}}); });
  first.join();
  second.join();
  tray.join();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(runtime->current_bindings()[2].accelerator, served[1]);
}

}  // namespace
}  // namespace shortcut
