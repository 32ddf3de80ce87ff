// The effect plugins shipped in the repository's plugins folder, loaded by the real effect registry
// and ticked by the Lua effect runtime with fake screen and audio sources.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/core/enabled.h"
#include "plugin/core/scan.h"
#include "plugin/effect/catalog.h"
#include "plugin/effect/registry.h"
#include "plugin/effect/runtime/lua_effect.h"
#include "plugin/effect/runtime/spectrum.h"
#include "support/capture_log.h"
#include "support/fake_audio_capture.h"
#include "support/fake_screen_capture.h"

namespace plugin::effect::runtime {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// 0xRRGGBB colours as the bytes of a frame.
Bytes colours(std::initializer_list<uint32_t> rgb) {
  Bytes out;
  for (uint32_t c : rgb) {
    out.push_back(static_cast<uint8_t>(c >> 16));
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

EffectTime at_seconds(double t) {
  const double whole = std::floor(t);
  return {static_cast<uint64_t>(whole), static_cast<uint32_t>(std::lround((t - whole) * 1e9))};
}

class ShippedEffectsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_support::capture_log();
    registry::load_effect_manifests(core::scan::scan_roots({SHIPPED_PLUGINS_DIR}, 1), true);
    core::enabled::set_effect_enabled_map({});
  }
  static void TearDownTestSuite() { registry::slot().store({}); }

  void SetUp() override {
    services_.audio = audio_;
    services_.screen = screen_;
    test_support::capture_log().take_entries();
  }
  void TearDown() override {
    // A shipped effect never fails a tick with the sources it asks for.
    for (auto& entry : test_support::capture_log().take_entries()) {
      EXPECT_NE(entry.message, "[plugins] Lua effect tick failed") << entry.fields.at("err");
    }
  }

  // The effect on a width x height grid with its declared defaults, updated by `params`.
  std::unique_ptr<LuaEffect> start(const std::string& id, uint64_t width, uint64_t height, json params = {}) {
    auto entry = registry::find_effect(id);
    EXPECT_TRUE(entry.has_value()) << id;
    if (!entry) return nullptr;
    auto effect = install_effect_host_api(*entry, services_);
    EXPECT_TRUE(effect.ok()) << effect.error();
    if (!effect.ok()) return nullptr;
    auto defaults = catalog::default_params(id);
    EXPECT_TRUE(defaults.has_value());
    json all = json::object();
    for (const auto& [key, value] : *defaults) all[key] = value;
    if (params.is_object()) all.update(params);
    (*effect)->set_frame_info(width, height);
    (*effect)->apply_params(all);
    return std::move(*effect);
  }

  static Bytes tick(LuaEffect& effect, size_t leds, double t, uint8_t fill = 0x11) {
    Bytes frame(leds * 3, fill);
    effect.tick(at_seconds(t), frame);
    return frame;
  }

  std::shared_ptr<test_support::FakeAudioCapture> audio_ = std::make_shared<test_support::FakeAudioCapture>();
  std::shared_ptr<test_support::FakeScreenCapture> screen_ = std::make_shared<test_support::FakeScreenCapture>();
  EffectServices services_;
};

TEST_F(ShippedEffectsTest, SolidColorFillsEveryLed) {
  auto white = start("core.solid_color", 3, 1);
  ASSERT_TRUE(white);
  EXPECT_EQ(tick(*white, 3, 0), colours({0xFFFFFF, 0xFFFFFF, 0xFFFFFF}));
  auto tinted = start("core.solid_color", 2, 2, {{"color", "#123456"}});
  ASSERT_TRUE(tinted);
  EXPECT_EQ(tick(*tinted, 4, 7.5), colours({0x123456, 0x123456, 0x123456, 0x123456}));
}

TEST_F(ShippedEffectsTest, RainbowWaveHuesFollowColumnSizeAndTime) {
  struct Case {
    const char* what;
    json params;
    uint64_t width, height;
    double t;
    Bytes frame;
  };
  const Case cases[] = {
      {"speed 0", {{"speed", 0}}, 6, 1, 12.3, colours({0xFF0000, 0xFFFF00, 0x00FF00, 0x00FFFF, 0x0000FF, 0xFF00FF})},
      // Speed 100 turns the wheel once a second: a sixth of a second moves it one LED on.
      {"speed 100",
       {{"speed", 100}},
       6,
       1,
       1.0 / 6,
       colours({0xFFFF00, 0x00FF00, 0x00FFFF, 0x0000FF, 0xFF00FF, 0xFF0000})},
      {"size 50",
       {{"speed", 0}, {"size", 50}},
       6,
       1,
       0,
       colours({0xFF0000, 0x00FF00, 0x0000FF, 0xFF0000, 0x00FF00, 0x0000FF})},
      {"rows repeat the columns",
       {{"speed", 0}},
       3,
       2,
       0,
       colours({0xFF0000, 0x00FF00, 0x0000FF, 0xFF0000, 0x00FF00, 0x0000FF})},
  };
  for (const auto& c : cases) {
    auto effect = start("core.rainbow_wave", c.width, c.height, c.params);
    ASSERT_TRUE(effect);
    EXPECT_EQ(tick(*effect, c.width * c.height, c.t), c.frame) << c.what;
  }
}

TEST_F(ShippedEffectsTest, BreathingIsBlackAtZeroAndFullAtSixtyOverSpeed) {
  for (double speed : {30.0, 24.0, 7.0}) {
    auto effect = start("core.breathing", 2, 1, {{"color", "#FF8040"}, {"speed", speed}});
    ASSERT_TRUE(effect);
    EXPECT_EQ(tick(*effect, 2, 0), colours({0, 0})) << speed;
    EXPECT_EQ(tick(*effect, 2, 60 / speed), colours({0xFF8040, 0xFF8040})) << speed;
    // A whole breath later it is dark again.
    EXPECT_EQ(tick(*effect, 2, 120 / speed), colours({0, 0})) << speed;
  }
}

TEST_F(ShippedEffectsTest, ScreenAmbientCopiesTheCaptureAndKeepsItWhileNoFrameComes) {
  screen_->set_displays({{0, "main", 4, 1, false}});
  // Four pixels in BGRA order.
  screen_->set_picture(
      0, test_support::FakeScreenCapture::Picture{
             {0x30, 0x20, 0x10, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xC8, 0x64, 0x00, 0xFF}, 4, 1});
  auto effect = start("core.screen_ambient", 4, 1, {{"smoothing", 50}, {"__screen_index", 0}});
  ASSERT_TRUE(effect);
  const Bytes captured = colours({0x102030, 0xFF0000, 0x00FF00, 0x0064C8});
  EXPECT_EQ(tick(*effect, 4, 0), captured) << "the first frame is taken as it is";

  screen_->set_picture(0, std::nullopt);
  EXPECT_EQ(tick(*effect, 4, 0.1, 0), captured) << "no frame: the last colours stay";

  // Smoothing 50: halfway from the colours shown to the new capture.
  screen_->set_picture(0, test_support::FakeScreenCapture::Picture{Bytes(16, 0xFF), 4, 1});
  EXPECT_EQ(tick(*effect, 4, 0.2), colours({0x889098, 0xFF8080, 0x80FF80, 0x80B2E4}));
}

// A picture of 0xRRGGBB colours given row by row.
test_support::FakeScreenCapture::Picture picture(uint32_t width, std::initializer_list<uint32_t> rgb) {
  test_support::FakeScreenCapture::Picture out;
  for (uint32_t c : rgb) {
    out.bgra.insert(out.bgra.end(),
                    {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16), 0xFF});
  }
  out.width = width;
  out.height = static_cast<uint32_t>(rgb.size()) / width;
  return out;
}

// A strip follows its edge along its length: a side from top to bottom, the top and bottom edges
// from left to right.
TEST_F(ShippedEffectsTest, ScreenAmbientLaysTheChosenEdgeAlongTheStrip) {
  screen_->set_displays({{0, "main", 4, 4, false}});
  screen_->set_picture(0, picture(4, {
                                         0xFF0000, 0x00FFFF, 0xFF00FF, 0x101010,  //
                                         0x00FF00, 0x000000, 0x000000, 0x202020,  //
                                         0x0000FF, 0x000000, 0x000000, 0x303030,  //
                                         0xFFFFFF, 0x808080, 0x404000, 0x404040,  //
                                     }));
  const std::pair<const char*, Bytes> cases[] = {
      {"left", colours({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF})},
      {"right", colours({0x101010, 0x202020, 0x303030, 0x404040})},
      {"top", colours({0xFF0000, 0x00FFFF, 0xFF00FF, 0x101010})},
      {"bottom", colours({0xFFFFFF, 0x808080, 0x404000, 0x404040})},
  };
  for (const auto& [region, expected] : cases) {
    auto effect = start("core.screen_ambient", 4, 1, {{"__screen_index", 0}, {"__screen_region", {{"kind", region}}}});
    ASSERT_TRUE(effect);
    EXPECT_EQ(tick(*effect, 4, 0), expected) << region;
    EXPECT_EQ(tick(*effect, 4, 0.1), expected) << region << ", second frame";
  }

  // A region changed while the effect runs is followed from the next frame on.
  auto effect = start("core.screen_ambient", 4, 1, {{"__screen_index", 0}, {"__screen_region", {{"kind", "left"}}}});
  ASSERT_TRUE(effect);
  EXPECT_EQ(tick(*effect, 4, 0), cases[0].second);
  effect->apply_params({{"smoothing", 0}, {"__screen_region", {{"kind", "right"}}}});
  EXPECT_EQ(tick(*effect, 4, 0.1), cases[1].second);
}

// The full screen: each LED shows the mean of its column, not the colour of one row.
TEST_F(ShippedEffectsTest, ScreenAmbientOnTheFullScreenGivesItsColoursAcrossItsWidth) {
  screen_->set_displays({{0, "main", 3, 2, false}});
  screen_->set_picture(0, picture(3, {
                                         0xFF0000, 0x000000, 0x204060,  //
                                         0x0000FF, 0x00FF00, 0x204060,  //
                                     }));
  auto effect = start("core.screen_ambient", 3, 1, {{"__screen_index", 0}});
  ASSERT_TRUE(effect);
  EXPECT_EQ(tick(*effect, 3, 0), colours({0x800080, 0x008000, 0x204060}));
}

TEST_F(ShippedEffectsTest, AudioSpectrumScalesTheGradientByTheBins) {
  std::vector<float> samples(256);
  for (size_t n = 0; n < samples.size(); ++n) {
    const auto x = static_cast<float>(n);
    samples[n] = 0.02f * std::sin(0.05f * x) + 0.015f * std::sin(1.3f * x) + 0.01f * std::sin(2.6f * x);
  }
  audio_->set_samples(samples);

  // Without a device the strip is black.
  auto silent = start("core.audio_spectrum", 3, 1);
  ASSERT_TRUE(silent);
  EXPECT_EQ(tick(*silent, 3, 0), Bytes(9, 0));

  auto effect = start("core.audio_spectrum", 3, 1, {{"__audio_device_index", 0}});
  ASSERT_TRUE(effect);
  const Bytes frame = tick(*effect, 3, 0);

  // The same first analysis step on a fresh state: 3 columns read bins 0, 85 and 170 in groups of 85.
  auto reference = default_band_weights();
  std::lock_guard lock(reference->mutex);
  ASSERT_TRUE(effect_audio_spectrum(*reference, *audio_, "reference", 0, 85).has_value());
  auto level = [&](size_t bin) {
    return static_cast<uint8_t>(std::floor(255.0 * static_cast<double>(reference->smoothed[bin]) + 0.5));
  };
  // The default gradient: blue, green, red.
  const Bytes expected = {0, 0, level(0), 0, level(85), 0, level(170), 0, 0};
  EXPECT_EQ(frame, expected);
  EXPECT_GT(level(0) + level(85) + level(170), 0) << "the samples are loud enough to light something";
}

// FNV-1a over the bytes of the frames an effect rendered.
uint64_t digest(const std::vector<Bytes>& frames) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const auto& frame : frames) {
    for (uint8_t byte : frame) hash = (hash ^ byte) * 0x100000001b3u;
  }
  return hash;
}

// A picture whose colours change across, down and with `phase`, so every grid cell differs.
test_support::FakeScreenCapture::Picture pattern(uint32_t width, uint32_t height, uint32_t phase) {
  test_support::FakeScreenCapture::Picture out{{}, width, height};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      out.bgra.insert(out.bgra.end(), {static_cast<uint8_t>(x * 37 + phase * 11), static_cast<uint8_t>(y * 53 + x * 3),
                                       static_cast<uint8_t>((x ^ y) * 29 + phase * 71), 0xFF});
    }
  }
  return out;
}

// The frames of every shipped effect, over several ticks with their parameters, grids and sources
// varied, stay exactly what they were: speeding an effect or the colour buffer up must not change
// a single byte. Each expected value is the digest of the frames as first rendered.
TEST_F(ShippedEffectsTest, FramesStayTheSameAcrossTicksParametersAndGrids) {
  std::vector<float> samples(256);
  for (size_t n = 0; n < samples.size(); ++n) {
    const auto x = static_cast<float>(n);
    samples[n] = 0.0f;
    for (int k = 1; k < 40; ++k)
      samples[n] += 0.5f / static_cast<float>(k) * std::sin(0.077f * static_cast<float>(k) * x);
  }
  audio_->set_samples(samples);
  screen_->set_displays({{0, "main", 48, 27, false}});

  struct Case {
    const char* what;
    const char* effect;
    json params;
    uint64_t width, height;
    uint64_t expected;
    uint64_t leds = 0;  // 0: width x height
  };
  const Case cases[] = {
      {"solid colour", "core.solid_color", {{"color", "#3A7FC2"}}, 157, 1, 0x7331fc15378f4dec},
      {"breathing", "core.breathing", {{"color", "#FF8040"}, {"speed", 37}}, 61, 1, 0x5f5761eba1a6ac4d},
      {"breathing, odd colour", "core.breathing", {{"color", "#0B1C2D"}, {"speed", 100}}, 8, 4, 0x7ba081b60953b705},
      {"rainbow wave", "core.rainbow_wave", {}, 157, 1, 0xf24b8340a898742e},
      {"rainbow wave, fast and small", "core.rainbow_wave", {{"speed", 73}, {"size", 37}}, 157, 1, 0x6855d2e165b36fab},
      {"rainbow wave, matrix", "core.rainbow_wave", {{"speed", 11}, {"size", 64}}, 19, 5, 0xe40a8a4fa5b8d7c5},
      {"screen ambient, full screen", "core.screen_ambient", {{"__screen_index", 0}}, 40, 1, 0xfb356182383b765},
      {"screen ambient, left edge",
       "core.screen_ambient",
       {{"__screen_index", 0}, {"smoothing", 71}, {"__screen_region", {{"kind", "left"}}}},
       23,
       1,
       0x473f4b28dbfd196a},
      {"screen ambient, matrix",
       "core.screen_ambient",
       {{"__screen_index", 0}, {"smoothing", 0}},
       12,
       7,
       0xab1bc92fd047a6c3},
      // More LEDs than a w x h picture holds: the columns of a picture taller than most are averaged.
      {"screen ambient, tall area", "core.screen_ambient", {{"__screen_index", 0}}, 3, 300, 0xaad750d6388ddd26, 100},
      {"audio spectrum", "core.audio_spectrum", {{"__audio_device_index", 0}}, 157, 1, 0x2ae4fe45208fcb6c},
      {"audio spectrum, four stops, matrix",
       "core.audio_spectrum",
       {{"__audio_device_index", 0}, {"colors", {"#FF0000", "#123456", "#00FF80", "#FFFFFF"}}},
       24,
       3,
       0xecf7b2ff10367501},
      {"audio spectrum, no source", "core.audio_spectrum", {}, 30, 1, 0xff775fdcc4ac2aed},
  };
  const double times[] = {0, 0.51, 2.25, 13.7, 101.03};
  for (const auto& c : cases) {
    auto effect = start(c.effect, c.width, c.height, c.params);
    ASSERT_TRUE(effect) << c.what;
    std::vector<Bytes> frames;
    uint32_t phase = 0;
    for (double t : times) {
      screen_->set_picture(0, pattern(48, 27, phase++));
      frames.push_back(tick(*effect, c.leds != 0 ? c.leds : c.width * c.height, t));
    }
    EXPECT_EQ(digest(frames), c.expected) << c.what << ": 0x" << std::hex << digest(frames);
  }
}

// A device without LEDs, or a frame info of nothing, is no failure for any of them.
TEST_F(ShippedEffectsTest, EmptyFramesTickWithoutFailing) {
  screen_->set_displays({{0, "main", 4, 4, false}});
  screen_->set_picture(0, pattern(4, 4, 0));
  for (const char* id :
       {"core.solid_color", "core.breathing", "core.rainbow_wave", "core.screen_ambient", "core.audio_spectrum"}) {
    auto effect = start(id, 0, 0, {{"__screen_index", 0}, {"__audio_device_index", 0}});
    ASSERT_TRUE(effect) << id;
    EXPECT_TRUE(tick(*effect, 0, 0.5).empty()) << id;
    EXPECT_TRUE(tick(*effect, 0, 1.5).empty()) << id;
  }
}

}  // namespace
}  // namespace plugin::effect::runtime
