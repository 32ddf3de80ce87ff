#include "plugin/effect/runtime/lua_effect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/core/held.h"
#include "plugin/core/lua/state.h"
#include "support/blocking_fifo.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/fake_album_art.h"
#include "support/fake_audio_capture.h"
#include "support/fake_screen_capture.h"
#include "support/left_behind.h"
#include "support/temp_dir.h"

namespace plugin::effect::runtime {
namespace {

using Bytes = std::vector<uint8_t>;
using test_support::capture_log;
using test_support::CaptureLog;

constexpr std::string_view kTickFailed = "[plugins] Lua effect tick failed";

class LuaEffectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_log();
    capture_log().take_entries();
  }

  // An effect plugin whose init.lua is `script`.
  common::Result<std::unique_ptr<LuaEffect>> make(std::string_view script, std::vector<std::string> permissions = {}) {
    return install_effect_host_api(entry(script, std::move(permissions)), services_);
  }
  registry::EffectPluginEntry entry(std::string_view script, std::vector<std::string> permissions = {}) {
    auto dir = temp_ / ("p" + std::to_string(++plugins_));
    std::filesystem::create_directories(dir);
    test_support::write_file(dir / "init.lua", script);
    registry::EffectPluginEntry entry;
    entry.info.id = "test.effect";
    entry.info.name = "Test effect";
    entry.info.permissions = std::move(permissions);
    entry.info.dir = dir;
    entry.info.entry_path = dir / "init.lua";
    entry.params = std::make_shared<const std::vector<EffectParam>>();
    return entry;
  }
  std::unique_ptr<LuaEffect> make_ok(std::string_view script, std::vector<std::string> permissions = {}) {
    auto effect = make(script, std::move(permissions));
    EXPECT_TRUE(effect.ok()) << effect.error();
    return effect.ok() ? std::move(*effect) : nullptr;
  }

  // One tick over `frame` at t = 0.
  static void tick(LuaEffect& effect, Bytes& frame, EffectTime time = {}) { effect.tick(time, frame); }

  static std::vector<CaptureLog::Entry> entries_with(std::string_view message) {
    std::vector<CaptureLog::Entry> out;
    for (auto& e : capture_log().take_entries()) {
      if (e.message == message) out.push_back(std::move(e));
    }
    return out;
  }

  test_support::TempDir temp_;
  int plugins_ = 0;
  EffectServices services_;
};

std::string on_tick(std::string_view body) {
  return "return { on_tick = function(t, buf, w, h)\n" + std::string(body) + "\nend }";
}

// The buffer's methods and host.hsv_to_rgb on a two-LED frame that starts at 0x11 everywhere.
TEST_F(LuaEffectTest, BufferAndColourTable) {
  struct Case {
    const char* body;
    Bytes frame;
  };
  const Case cases[] = {
      {"buf:set(1, -5, 300, 127.9)", {0, 255, 127, 0x11, 0x11, 0x11}},
      {"buf:set(2, 1, 2, 3)", {0x11, 0x11, 0x11, 1, 2, 3}},
      {"buf:set(0, 1, 1, 1) buf:set(3, 1, 1, 1) buf:set(0.9, 1, 1, 1)", Bytes(6, 0x11)},
      {"buf:set(2.7, 9, 9, 9)", {0x11, 0x11, 0x11, 9, 9, 9}},
      {"buf:set(1, buf:len(), 0, 0)", {2, 0, 0, 0x11, 0x11, 0x11}},
      {"buf:set_hsv(1, -120, 1, 1)", {0, 0, 255, 0x11, 0x11, 0x11}},
      {"buf:set_hsv(1, 720, 1, 1)", {255, 0, 0, 0x11, 0x11, 0x11}},
      {"buf:set_hsv(1, 60, 2, 0.5)", {128, 128, 0, 0x11, 0x11, 0x11}},
      {"buf:set_hsv(1, 200, 1, 0)", {0, 0, 0, 0x11, 0x11, 0x11}},
      {"buf:set_hsv(1, 30, 1, 1)", {255, 128, 0, 0x11, 0x11, 0x11}},
      {"buf:set(1, host.hsv_to_rgb(0, 1, 1))", {255, 0, 0, 0x11, 0x11, 0x11}},
      {"buf:set(1, host.hsv_to_rgb(120, 1, 1))", {0, 255, 0, 0x11, 0x11, 0x11}},
      {"buf:set(1, host.hsv_to_rgb(-120, 1, 1))", {0, 0, 255, 0x11, 0x11, 0x11}},
      {"buf:set(1, host.hsv_to_rgb(720, 1, 0.5))", {128, 0, 0, 0x11, 0x11, 0x11}},
      {"buf:set(1, host.hsv_to_rgb(60, 2, 0.5))", {128, 128, 0, 0x11, 0x11, 0x11}},
      // NaN, infinite and huge numbers: an index writes nothing, a NaN channel is 0, others clamp.
      {"buf:set(0/0, 1, 1, 1) buf:set(math.huge, 1, 1, 1) buf:set(-math.huge, 1, 1, 1)", Bytes(6, 0x11)},
      {"buf:set_hsv(0/0, 0, 1, 1) buf:set_hsv(1e300, 0, 1, 1) buf:set(2^63, 1, 1, 1)", Bytes(6, 0x11)},
      {"buf:set(1, 0/0, 1e300, -math.huge)", {0, 255, 0, 0x11, 0x11, 0x11}},
      {"buf:set(1, math.mininteger, math.maxinteger, 0)", {0, 255, 0, 0x11, 0x11, 0x11}},
      {"buf:set_hsv(1, 1e300, 1, 1)", {255, 0, 0, 0x11, 0x11, 0x11}},
      {"buf:set_hsv(1, 0, 0/0, 1e300)", {255, 255, 255, 0x11, 0x11, 0x11}},
      {"buf:set(1, host.hsv_to_rgb(-1e300, 1e300, 0/0))", {0, 0, 0, 0x11, 0x11, 0x11}},
      // A bad argument fails the tick: the frame turns black.
      {"buf:set(1, 'x', 0, 0)", Bytes(6, 0)},
      {"buf:set(1, 2, 3)", Bytes(6, 0)},
      {"buf:set_hsv(1, {}, 1, 1)", Bytes(6, 0)},
      {"host.hsv_to_rgb(1, 1)", Bytes(6, 0)},
      // The methods check what they are called on.
      {"buf.set({}, 1, 1, 1, 1)", Bytes(6, 0)},
      {"buf.set_hsv(io or 1, 1, 1, 1, 1)", Bytes(6, 0)},
      {"buf.len(setmetatable({}, getmetatable(buf)))", Bytes(6, 0)},
      {"local ok = pcall(buf.set, 7, 1, 1, 1, 1) buf:set(1, ok and 1 or 5, 0, 0)", {5, 0, 0, 0x11, 0x11, 0x11}},
  };
  for (const auto& c : cases) {
    auto effect = make_ok(on_tick(c.body));
    ASSERT_TRUE(effect);
    Bytes frame(6, 0x11);
    tick(*effect, frame);
    EXPECT_EQ(frame, c.frame) << c.body;
  }
}

TEST_F(LuaEffectTest, KeptBufferIsInertOutsideOnTick) {
  auto effect = make_ok(R"(
    local kept
    local seen = {}
    return {
      on_tick = function(t, buf)
        if seen.len then buf:set(1, seen.len + 10, 0, 0) end
        kept = buf
      end,
      on_params = function(p)
        kept:set(1, 255, 255, 255)
        kept:set_hsv(1, 0, 1, 1)
        seen.len = kept:len()
      end,
    })");
  ASSERT_TRUE(effect);
  Bytes first(6, 0x11);
  tick(*effect, first);
  effect->apply_params(nlohmann::json::object());
  EXPECT_EQ(first, Bytes(6, 0x11));
  Bytes second(6, 0x11);
  tick(*effect, second);
  EXPECT_EQ(second, (Bytes{10, 0, 0, 0x11, 0x11, 0x11}));
}

TEST_F(LuaEffectTest, HooksComeOnlyFromTheModuleTable) {
  auto effect = make_ok(R"(
    function on_tick(t, buf) buf:set(1, 255, 255, 255) end
    function on_init() error("global on_init ran") end
    return {})");
  ASSERT_TRUE(effect);
  capture_log().take_entries();
  Bytes frame(6, 0x11);
  tick(*effect, frame);
  EXPECT_EQ(frame, Bytes(6, 0));
  EXPECT_TRUE(capture_log().take_entries().empty());
}

TEST_F(LuaEffectTest, CreationFailures) {
  struct Case {
    const char* script;
    const char* error_part;
  };
  const Case cases[] = {
      {"local x = 1", "error converting Lua nil to table"},
      {"return { on_init = 5 }", "error converting Lua number to function"},
      {"return { on_init = function() error('no device') end }", "no device"},
      {"return {", "syntax error"},
  };
  for (const auto& c : cases) {
    auto effect = make(c.script);
    ASSERT_FALSE(effect.ok()) << c.script;
    EXPECT_NE(effect.error().find(c.error_part), std::string::npos) << effect.error();
    EXPECT_FALSE(effect.error().starts_with(kLoadCutOffText)) << effect.error();
  }
}

TEST_F(LuaEffectTest, LoadingThatNeverEndsIsCutOffAndSaysSo) {
  services_.hook_time_limit = std::chrono::milliseconds(50);
  for (const char* script : {"while true do end", "return { on_init = function() while true do end end }"}) {
    auto effect = make(script);
    ASSERT_FALSE(effect.ok()) << script;
    EXPECT_TRUE(effect.error().starts_with(kLoadCutOffText)) << effect.error();
    EXPECT_NE(effect.error().find(core::lua::kDeadlineText), std::string::npos) << effect.error();
  }
}

TEST_F(LuaEffectTest, FactoryMakesLuaEffectsAndPassesCreationErrorsOn) {
  LuaEffectFactory factory(services_);
  auto made = factory.create(entry(on_tick("buf:set(1, 1, 2, 3)")));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ((*made)->id(), "test.effect");
  EXPECT_EQ((*made)->name(), "Test effect");
  EXPECT_TRUE((*made)->is_active());
  Bytes frame(3, 0);
  (*made)->tick({}, frame);
  EXPECT_EQ(frame, (Bytes{1, 2, 3}));

  auto failed = factory.create(entry("return 5"));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("error converting Lua number to table"), std::string::npos) << failed.error();
}

// A tick stuck in one call that no interrupt reaches (a read nobody answers, like a C function
// that backtracks for hours), given up on where it runs: the factory starts no more instances of
// that version of the plugin while the thread runs, and starts those of another version.
TEST_F(LuaEffectTest, FactoryStartsNoVersionWithAThreadLeftBehind) {
  test_support::BlockingFifo fifo(temp_.path() / "fifo");
  ASSERT_TRUE(fifo.created());
  auto left_behind = std::make_shared<common::LeftBehindThreads>();
  services_.left_behind = left_behind;
  LuaEffectFactory factory(services_);
  auto stuck = entry(on_tick("io.open([[" + fifo.path().string() + "]]):read('a')"));
  stuck.info.version = "1.0.0";
  auto made = factory.create(stuck);
  ASSERT_TRUE(made.ok()) << made.error();
  std::shared_ptr<Effect> effect = std::move(*made);
  const auto left = test_support::leave_in_call(*left_behind, [effect] {
    Bytes frame(3, 0);
    effect->tick({}, frame);
  });
  effect.reset();
  ASSERT_TRUE(left.call.has_value());
  EXPECT_EQ(left.call->hook, "on_tick");
  EXPECT_TRUE(left.newly_held);

  auto refused = factory.create(stuck);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), core::held_plugin_error("test.effect", "1.0.0"));
  auto other = stuck;
  other.info.version = "1.0.1";
  EXPECT_TRUE(factory.create(other).ok()) << "another version is started";

  ASSERT_TRUE(fifo.release_reader());
  ASSERT_TRUE(test_support::eventually([&] { return left_behind->running() == 0; }));
  EXPECT_TRUE(factory.create(stuck).ok()) << "a version whose thread ended is started again";
}

TEST_F(LuaEffectTest, TickArguments) {
  auto effect = make_ok(
      on_tick("buf:set(1, w, h, 0) buf:set(2, math.floor(t * 1000) % 256, math.type(t) == 'float' and 1 or 0, 0)"));
  ASSERT_TRUE(effect);
  struct Case {
    uint64_t width, height;
    size_t leds;
    uint8_t w, h;
  };
  for (auto c : {Case{0, 0, 5, 5, 1}, Case{8, 4, 32, 8, 4}, Case{7, 0, 7, 7, 1}}) {
    effect->set_frame_info(c.width, c.height);
    Bytes frame(c.leds * 3, 0);
    // 16,777,216.5 s: in single precision the half second would be lost.
    tick(*effect, frame, EffectTime{16777216, 500'000'000});
    EXPECT_EQ(frame[0], c.w);
    EXPECT_EQ(frame[1], c.h);
    EXPECT_EQ(frame[3], (16777216500ULL) % 256);
    EXPECT_EQ(frame[4], 1);
  }
}

TEST_F(LuaEffectTest, ReservedKeysNeverReachOnParams) {
  auto audio = std::make_shared<test_support::FakeAudioCapture>();
  services_.audio = audio;
  services_.screen = std::make_shared<test_support::FakeScreenCapture>();
  auto effect = make_ok(R"(
    local keys = ""
    return {
      on_params = function(p)
        local names = {}
        for k, v in pairs(p) do names[#names + 1] = k .. "=" .. tostring(v) end
        table.sort(names)
        keys = table.concat(names, ",")
      end,
      on_tick = function(t, buf) host.log(keys) end,
    })",
                        {"audio:capture", "screen:capture"});
  ASSERT_TRUE(effect);
  effect->apply_params({{"speed", 5}, {"__audio_device_index", 3}, {"__screen_index", 1}, {"__screen_region", "top"}});
  capture_log().take_entries();
  Bytes frame(3, 0);
  tick(*effect, frame);
  auto logged = entries_with("[plugins] log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["msg"], "speed=5");
  EXPECT_EQ(audio->attached(3), 1);
}

TEST_F(LuaEffectTest, RaisingOnTickIsBlackAndWarnsOncePerCauseThenThrottled) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  services_.now = [now] { return *now; };
  auto effect = make_ok(R"(
    local cause = "first"
    return {
      on_params = function(p) cause = p.cause end,
      on_tick = function(t, buf) buf:set(1, 255, 255, 255) error(cause) end,
    })");
  ASSERT_TRUE(effect);
  auto run = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      Bytes frame(6, 0x11);
      tick(*effect, frame);
      EXPECT_EQ(frame, Bytes(6, 0));
    }
    return entries_with(kTickFailed);
  };
  auto warnings = run(5);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["plugin"], "test.effect");
  EXPECT_NE(warnings[0].fields["err"].find("first"), std::string::npos);
  EXPECT_EQ(warnings[0].fields.count("repeats"), 0u);

  *now += std::chrono::seconds(9);
  EXPECT_TRUE(run(3).empty());
  *now += std::chrono::seconds(1);
  warnings = run(1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["repeats"], "8");
  EXPECT_TRUE(run(2).empty());

  // Another cause warns at once.
  effect->apply_params({{"cause", "second"}});
  warnings = run(3);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].fields["err"].find("second"), std::string::npos);
}

// What a script writes and the errors it raises count against the effect's share of the log, so a
// script that fails with long texts is bounded as one that prints them.
TEST_F(LuaEffectTest, ScriptTextsCountAgainstTheEffectsShareOfTheLog) {
  const std::string long_text = "string.rep('x', 100000)";
  struct Case {
    std::string body;
    std::string_view message;
  };
  const Case cases[] = {
      {"print(" + long_text + ")", "[plugins] lua print"},
      {"host.log(" + long_text + ")", "[plugins] log"},
      {"error(" + long_text + ")", kTickFailed},
      {"error(setmetatable({}, {__tostring = function() return " + long_text + " end}))", kTickFailed},
  };
  for (const auto& c : cases) {
    auto effect = make_ok(on_tick(c.body));
    ASSERT_TRUE(effect);
    capture_log().take_entries();
    Bytes frame(3, 0);
    tick(*effect, frame);
    auto logged = entries_with(c.message);
    ASSERT_EQ(logged.size(), 1u) << c.body;
    EXPECT_EQ(logged[0].plugin, "test.effect") << c.body;
  }
}

// A script failing on every tick with another long text: texts alike in their first kilobyte are
// one cause, so they are held back as repeats and the throttle keeps no more than that of each.
TEST_F(LuaEffectTest, LongFailureTextsThatDifferOnlyAtTheirEndAreOneCause) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  services_.now = [now] { return *now; };
  auto effect = make_ok(R"(
    local n = 0
    return { on_tick = function() n = n + 1 error(string.rep("x", 100000) .. n) end })");
  ASSERT_TRUE(effect);
  auto run = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      Bytes frame(3, 0);
      tick(*effect, frame);
    }
    return entries_with(kTickFailed);
  };
  EXPECT_EQ(run(40).size(), 1u);
  *now += kTickWarningInterval;
  auto warnings = run(1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["repeats"], "40");
  EXPECT_TRUE(warnings[0].fields["err"].ends_with("41")) << "the report carries the latest text";
}

// A capture that fails on every call, as without any capture source, is logged once per change of
// its state: another reason, a capture that worked in between, another display.
TEST_F(LuaEffectTest, RepeatedCaptureFailuresAreLoggedOncePerChangeOfState) {
  auto screen = std::make_shared<test_support::FakeScreenCapture>();
  screen->set_displays({{0, "Display 1", 2, 1, false}, {1, "Side", 2, 1, false}});
  for (uint64_t display : {0, 1}) {
    screen->set_picture(display, test_support::FakeScreenCapture::Picture{Bytes(8, 0x40), 2, 1});
  }
  services_.screen = screen;
  auto effect = make_ok(on_tick("for i = 1, 3 do screen.capture(2, 1) end"), {"screen:capture"});
  ASSERT_TRUE(effect);
  struct Step {
    const char* what;
    std::function<void()> change;
    size_t subscription_failures;
    size_t capture_errors;
  };
  const Step steps[] = {
      {"no capture source", [&] { screen->fail_acquire("no display"); }, 1, 0},
      {"the same again", [] {}, 0, 0},
      {"another reason", [&] { screen->fail_acquire("display gone"); }, 1, 0},
      {"captures work", [&] { screen->fail_acquire(std::nullopt); }, 0, 0},
      {"frames fail", [&] { screen->fail_captures("device lost"); }, 0, 1},
      {"frames still fail", [] {}, 0, 0},
      {"no capture source again",
       [&] {
         screen->fail_captures(std::nullopt);
         screen->fail_acquire("no display");
       },
       1, 0},
      {"another display",
       [&] {
         effect->apply_params({{"__screen_index", 1}});
       },
       1, 0},
      {"captures work again", [&] { screen->fail_acquire(std::nullopt); }, 0, 0},
      {"the earlier failure after that", [&] { screen->fail_captures("device lost"); }, 0, 1},
  };
  for (const auto& step : steps) {
    step.change();
    capture_log().take_entries();
    for (int i = 0; i < 5; ++i) {
      Bytes frame(6, 0);
      tick(*effect, frame);
    }
    size_t subscription_failures = 0, capture_errors = 0;
    for (const auto& entry : capture_log().take_entries()) {
      if (entry.message == "[plugins] Failed to init screen subscription") ++subscription_failures;
      if (entry.message == "[plugins] Screen capture error") ++capture_errors;
      EXPECT_NE(entry.message, kTickFailed) << entry.fields.at("err");
    }
    EXPECT_EQ(subscription_failures, step.subscription_failures) << step.what;
    EXPECT_EQ(capture_errors, step.capture_errors) << step.what;
  }
}

TEST_F(LuaEffectTest, ScreenCaptureFollowsTheDisplayAndItsFrames) {
  auto screen = std::make_shared<test_support::FakeScreenCapture>();
  screen->set_displays({{0, "Display 1", 4, 2, false}, {1, "Side", 2, 2, true}});
  // Display 0: left half red, right half blue; display 1: all green.
  test_support::FakeScreenCapture::Picture left_right{{}, 4, 2};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      auto px = x < 2 ? Bytes{0, 0, 255, 255} : Bytes{255, 0, 0, 255};
      left_right.bgra.insert(left_right.bgra.end(), px.begin(), px.end());
    }
  }
  services_.screen = screen;
  auto effect = make_ok(on_tick(R"(
    local grid = screen.capture(w, h)
    if not grid then return end
    for i = 1, grid.width * grid.height do
      local c = grid.pixels[i]
      buf:set(i, c // 65536, c // 256 % 256, c % 256)
    end)"),
                        {"screen:capture"});
  ASSERT_TRUE(effect);
  effect->set_frame_info(2, 1);
  EXPECT_FALSE(effect->is_active());

  Bytes frame(6, 0x11);
  tick(*effect, frame);  // display 0 has no frame yet
  EXPECT_FALSE(effect->is_active());
  EXPECT_EQ(frame, Bytes(6, 0x11));

  screen->set_picture(0, left_right);
  tick(*effect, frame);
  EXPECT_TRUE(effect->is_active());
  EXPECT_EQ(frame, (Bytes{255, 0, 0, 0, 0, 255}));
  EXPECT_EQ(screen->holders(0), 1);

  effect->apply_params({{"__screen_index", 0}});
  EXPECT_TRUE(effect->is_active());
  effect->apply_params({{"__screen_index", 1}});
  EXPECT_FALSE(effect->is_active());
  EXPECT_EQ(screen->holders(0), 0);

  screen->set_picture(1, test_support::FakeScreenCapture::Picture{
                             {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255}, 2, 2});
  tick(*effect, frame);
  EXPECT_TRUE(effect->is_active());
  EXPECT_EQ(frame, (Bytes{0, 255, 0, 0, 255, 0}));

  screen->fail_captures("device lost");
  capture_log().take_entries();
  tick(*effect, frame);
  EXPECT_FALSE(effect->is_active());
  EXPECT_EQ(entries_with("[plugins] Screen capture error").size(), 1u);
  EXPECT_EQ(screen->holders(1), 0);
  effect.reset();
}

// Each snippet runs inside on_tick and ends in error(<result as text>), or fails by itself.
TEST_F(LuaEffectTest, HostFunctionCallsTable) {
  auto screen = std::make_shared<test_support::FakeScreenCapture>();
  screen->set_displays({{0, "Display 1", 1920, 1080, false}});
  auto art = std::make_shared<test_support::FakeAlbumArt>();
  services_.screen = screen;
  services_.album_art = art;
  services_.audio = std::make_shared<test_support::FakeAudioCapture>();
  struct Case {
    std::vector<std::string> permissions;
    const char* body;
    const char* error_part;
  };
  const Case cases[] = {
      {{}, "error(tostring(screen) .. tostring(audio) .. tostring(media))", "nilnilnil"},
      {{"Screen:capture", "audio:capture "}, "error(tostring(screen) .. tostring(audio))", "nilnil"},
      {{"screen:capture"},
       "local d = screen.list_displays()[1] error(d.name .. d.width .. 'x' .. d.height)",
       "Display 11920x1080"},
      {{"screen:capture"}, "screen.capture()", "bad argument #1"},
      {{"screen:capture"}, "screen.capture(1, -1)", "bad argument #2"},
      {{"screen:capture"}, "screen.capture(2073601, 1)", "larger than 2073600 cells"},
      {{"screen:capture"}, "screen.capture(1441, 1440)", "larger than 2073600 cells"},
      {{"screen:capture"}, "screen.capture(math.maxinteger, math.maxinteger)", "larger than 2073600 cells"},
      {{"media:album_art"}, "media.album_art(4097, 4096)", "larger than 2073600 cells"},
      {{"media:album_art"}, "error(tostring(media.album_art(16, 16)))", "nil"},
      {{"audio:capture"}, "error(tostring(audio.capture(1)))", "nil"},
      {{"audio:capture"}, "audio.capture()", "bad argument #1"},
  };
  for (const auto& c : cases) {
    auto effect = make_ok(on_tick(c.body), c.permissions);
    ASSERT_TRUE(effect);
    capture_log().take_entries();
    Bytes frame(3, 0);
    tick(*effect, frame);
    auto warnings = entries_with(kTickFailed);
    ASSERT_EQ(warnings.size(), 1u) << c.body;
    EXPECT_NE(warnings[0].fields["err"].find(c.error_part), std::string::npos) << warnings[0].fields["err"];
  }
}

TEST_F(LuaEffectTest, AbsentServicesAreClean) {
  auto effect = make_ok(on_tick(R"(
    local ok, err = pcall(screen.list_displays)
    buf:set(1, screen.capture(1, 1) == nil and 1 or 0, audio.capture(1) == nil and 1 or 0,
            media.album_art(1, 1) == nil and 1 or 0)
    buf:set(2, ok and 0 or 1, 0, 0))"),
                        {"screen:capture", "audio:capture", "media:album_art"});
  ASSERT_TRUE(effect);
  effect->apply_params({{"__audio_device_index", 2}, {"__screen_index", 1}});
  Bytes frame(6, 0);
  tick(*effect, frame);
  EXPECT_EQ(frame, (Bytes{1, 1, 1, 1, 0, 0}));
}

TEST_F(LuaEffectTest, AudioCaptureGroupWidthAndAlbumArt) {
  auto audio = std::make_shared<test_support::FakeAudioCapture>();
  auto art = std::make_shared<test_support::FakeAlbumArt>();
  services_.audio = audio;
  services_.album_art = art;
  art->set(std::make_shared<const resource::media::AlbumArt>(
      resource::media::AlbumArt{{0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0xFF}, 2, 1, 8}));
  auto effect = make_ok(on_tick(R"(
    local a, b, c = audio.capture(-5), audio.capture(0), audio.capture(1000)
    buf:set(1, #a.bins == 256 and 1 or 0, #c.bins == 256 and 1 or 0, a.amplitude == b.amplitude and 1 or 0)
    local art = media.album_art(0, 0)
    buf:set(2, art.width, art.height, #art.pixels)
    local full = media.album_art(2, 1)
    buf:set(3, full.pixels[1] // 65536, full.pixels[2] // 65536, full.pixels[2] % 256))"),
                        {"audio:capture", "media:album_art"});
  ASSERT_TRUE(effect);
  effect->apply_params({{"__audio_device_index", 4}});
  Bytes frame(9, 0);
  tick(*effect, frame);
  EXPECT_EQ(frame, (Bytes{1, 1, 1, 1, 1, 1, 0x10, 0x40, 0x60}));
}

TEST_F(LuaEffectTest, AudioIsReleasedBeforeOnShutdown) {
  auto audio = std::make_shared<test_support::FakeAudioCapture>();
  services_.audio = audio;
  auto effect = make_ok(R"(
    return { on_shutdown = function() print("shutdown", audio.capture(1) == nil) end })",
                        {"audio:capture"});
  ASSERT_TRUE(effect);
  effect->apply_params({{"__audio_device_index", 3}});
  effect->apply_params({{"__audio_device_index", 5}});
  EXPECT_EQ(audio->attached(3), 0);
  EXPECT_EQ(audio->attached(5), 1);
  capture_log().take_entries();
  effect.reset();
  EXPECT_EQ(audio->attached(5), 0);
  auto printed = entries_with("[plugins] lua print");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].fields["msg"], "shutdown\ttrue");
}

TEST_F(LuaEffectTest, EndlessOnTickEndsAtTheDeadline) {
  services_.hook_time_limit = std::chrono::milliseconds(50);
  auto effect = make_ok(on_tick("buf:set(1, 9, 9, 9) while true do end"));
  ASSERT_TRUE(effect);
  Bytes frame(3, 0x11);
  tick(*effect, frame);
  EXPECT_EQ(frame, Bytes(3, 0));
  auto warnings = entries_with(kTickFailed);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].fields["err"].find(core::lua::kDeadlineText), std::string::npos);
}

TEST_F(LuaEffectTest, StopRequestEndsAnEndlessLoop) {
  services_.hook_time_limit = std::chrono::hours(1);
  auto effect = make_ok(R"(
    return {
      on_tick = function() while true do pcall(function() while true do end end) end end,
      on_shutdown = function() print("shutdown ran") end,
    })");
  ASSERT_TRUE(effect);
  Bytes frame(3, 0x11);
  std::thread runner([&] { tick(*effect, frame); });
  effect->request_stop();
  runner.join();
  EXPECT_EQ(frame, Bytes(3, 0));
  EXPECT_TRUE(entries_with(kTickFailed).empty());
  effect.reset();
  EXPECT_EQ(entries_with("[plugins] lua print").size(), 1u);
}

}  // namespace
}  // namespace plugin::effect::runtime
