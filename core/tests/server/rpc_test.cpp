// The request dispatcher as a client sees it: reply texts byte for byte, the settings methods and
// the usage telemetry they record.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/json.h"
#include "manager/operations/scope.h"
#include "manager/store/settings_files.h"
#include "server/broadcaster.h"
#include "server/context_fixture.h"
#include "server/handler/rpc.h"
#include "server/handler/startup.h"
#include "server/handler/usage.h"
#include "support/eventually.h"
#include "support/fake_audio_capture.h"
#include "support/fake_devices.h"
#include "support/fake_effects.h"
#include "support/fake_screen_capture.h"
#include "support/temp_dir.h"
#include "telemetry/events.h"

namespace {

using server::handler::DeferredRequest;
using server::handler::dispatch_rpc_request;

class RpcTest : public ::testing::Test, protected server_test::ContextFixture {
 protected:
  // As a connection without a blocking executor serves it: what a method awaits first is awaited
  // on `io`, and a blocking method's work runs here.
  std::string call(std::string_view text) {
    auto outcome = dispatch_rpc_request(*ctx, std::string(text));
    auto* deferred = std::get_if<DeferredRequest>(&outcome);
    if (deferred == nullptr) return std::get<std::string>(std::move(outcome));
    if (deferred->before != nullptr) {
      auto awaited = boost::asio::co_spawn(io, deferred->before(*ctx), boost::asio::use_future);
      io.restart();
      while (awaited.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
      awaited.get();
    }
    return deferred->run(*ctx);
  }
  std::string call(std::string_view method, const nlohmann::json& params) {
    return call(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
  }
  static std::string ok(std::string_view result) {
    return fmt::format(R"({{"id":1,"jsonrpc":"2.0","result":{}}})", result);
  }
  static std::string err(std::string_view message) {
    return fmt::format(R"({{"error":{{"code":-1,"message":"{}"}},"id":1,"jsonrpc":"2.0"}})", message);
  }

  // Frames the broadcaster sent since subscribe().
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto item = receiver->try_next()) {
      if (auto* frame = std::get_if<server::broadcaster::Frame>(&*item)) out.push_back(**frame);
    }
    return out;
  }
  void subscribe() { receiver = ctx->broadcaster->subscribe(io.get_executor()); }

  api::dto::CoreConfigDto saved() {
    auto loaded = manager::store::load_core_config(ctx->config_dir);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : api::dto::CoreConfigDto{};
  }

  boost::asio::io_context io;
  std::unique_ptr<server::broadcaster::Receiver> receiver;
};

TEST_F(RpcTest, EnvelopeFormsByteForByte) {
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string invalid_null =
      R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"", parse_error},
      {"abc", parse_error},
      {R"({"id":1,"method":"get_devices"}x)", parse_error},
      {R"({"id":1,"method":"get_devices"})"
       " \r\n\t",
       R"({"id":1,"jsonrpc":"2.0","result":[]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"get_devices"})", R"({"id":1,"jsonrpc":"2.0","result":[]})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"get_devices"}])", invalid_null},
      {R"({"id":"a","method":42})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":7})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":7,"jsonrpc":"2.0"})"},
      {R"("just text")", invalid_null},
      {R"({"method":"get_devices"})", R"({"id":null,"jsonrpc":"2.0","result":[]})"},
      {R"({"id":{"b":1,"a":2},"method":"nope"})",
       R"({"error":{"code":-1,"message":"Method not found: nope"},"id":{"a":2,"b":1},"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":""})", R"({"error":{"code":-1,"message":"Method not found: "},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"Get_devices"})",
       R"({"error":{"code":-1,"message":"Method not found: Get_devices"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":[1,"x"],"method":"set_locale","params":null})",
       R"({"error":{"code":-1,"message":"Missing param: locale"},"id":[1,"x"],"jsonrpc":"2.0"})"},
      {R"({"id":1.5,"method":"get_linked_control","jsonrpc":"1.0"})",
       R"({"id":1.5,"jsonrpc":"2.0","result":{"enabled":false}})"},
      // A key given twice: the later one is used.
      {R"({"id":1,"id":2,"method":"nope","method":"get_devices"})", R"({"id":2,"jsonrpc":"2.0","result":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.request), c.reply) << c.request;
}

TEST_F(RpcTest, NestingDeeperThanTheLimitIsAParseError) {
  std::string ok_depth = std::string(127, '[') + std::string(127, ']');
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(call(ok_depth),
            R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(call(too_deep), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
}

// The colours are read from the request's text without a JSON value per colour; a refused one is
// worded as the record reader words a value (no line or column), the first refused one winning.
TEST_F(RpcTest, PreviewColoursAreWordedAsTheRecordReaderWordsValues) {
  const std::string head =
      R"({"jsonrpc":"2.0","id":1,"method":"update_led_edit_preview","params":{"port":"COM9","outputId":"o",)"
      R"("sessionId":"s","colors":)";
  struct Case {
    std::string colors;
    std::string error;
  };
  const Case cases[] = {
      {R"("red")", R"(invalid type: string \"red\", expected a sequence)"},
      {R"({"r":1})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([[1,2,3],{"r":1,"g":2}])", "missing field `b`"},
      {"[[1,2,3],[256,0,0]]", "invalid value: integer `256`, expected u8"},
      {"[[1,2]]", "invalid length 2, expected struct Color with 3 elements"},
      {"[[1,2,3,4]]", "invalid length 4, expected fewer elements in array"},
      {"[[1.0,2,3]]", "invalid type: floating point `1.0`, expected u8"},
      {"[[1e2,2,3]]", "invalid type: floating point `100.0`, expected u8"},
      {"[[-0,2,-3]]", "invalid value: integer `-3`, expected u8"},
      {R"([["1",2,3]])", R"(invalid type: string \"1\", expected u8)"},
      {"[[1,2,3],7,[256,0,0]]", "invalid type: integer `7`, expected struct Color"},
      // Keys are looked at in byte order and a key given twice keeps its last value.
      {R"([{"r":300,"g":-1,"b":[]}])", "invalid type: sequence, expected u8"},
      {R"([{"r":1,"g":2,"b":3,"r":300}])", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(head + c.colors + "}}"), err("Invalid colors: " + c.error)) << c.colors;
  }
  // Every accepted form reaches the device lookup; the last "colors" given is the one read.
  for (std::string colors :
       {R"([ [ 1 , 2 , 3 ] , {"b":3,"g":2,"r":1}, {"r":1,"g":2,"b":3,"x":[]}, {"r":1,"g":2,"b":3,"r":4}])",
        R"([[0,255,0]])", "[]", R"([[1,2,3]],"colors":[])"}) {
    const std::string reply = call(head + colors + "}}");
    EXPECT_EQ(reply.find("Invalid colors"), std::string::npos) << colors << " -> " << reply;
  }
  EXPECT_EQ(call(head + R"("x","colors":[[1,2,3]]}})").find("Invalid colors"), std::string::npos);
  EXPECT_EQ(call(head + R"([[1,2,3]],"colors":"x"}})"),
            err(R"(Invalid colors: invalid type: string \"x\", expected a sequence)"));
}

TEST_F(RpcTest, ResultKeysAreSortedAtEveryDepth) {
  test_support::attach_fake(*ctx->devices, test_support::fake_state("COM3", {test_support::linear_output("o", 10)}));
  const nlohmann::json sorted = ctx->devices->list_devices();  // nlohmann::json keeps keys sorted
  EXPECT_EQ(call("get_devices", nlohmann::json::object()), ok(sorted.dump()));
}

TEST_F(RpcTest, CaptureRateSaturatesInsteadOfWrapping) {
  struct Case {
    nlohmann::json fps;
    std::string reply;
    unsigned stored;
  };
  const Case cases[] = {
      {0, ok("null"), 1},           {30, ok("null"), 30},           {61, ok("null"), 60},
      {256, ok("null"), 60},        {300, ok("null"), 60},          {18446744073709551615ull, ok("null"), 60},
      {-5, err("Missing fps"), 60}, {12.5, err("Missing fps"), 60}, {"30", err("Missing fps"), 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("set_capture_fps", {{"fps", c.fps}}), c.reply) << c.fps;
    EXPECT_EQ(call("get_capture_fps", nullptr), ok(std::to_string(c.stored))) << c.fps;
  }
  EXPECT_EQ(saved().screen_capture.fps, 60);
}

TEST_F(RpcTest, PixelBudgetSnapsAndSaturates) {
  struct Case {
    nlohmann::json pixels;
    unsigned stored;
  };
  const Case cases[] = {{0, 0}, {2000, 2304}, {4294967295ull, 2073600}, {4294967296ull, 2073600}, {14400, 14400}};
  for (const auto& c : cases) {
    EXPECT_EQ(call("set_capture_max_pixels", {{"maxPixels", c.pixels}}), ok("null")) << c.pixels;
    EXPECT_EQ(call("get_capture_max_pixels", {}), ok(std::to_string(c.stored))) << c.pixels;
    EXPECT_EQ(saved().screen_capture.max_pixels, c.stored);
  }
  EXPECT_EQ(call("set_capture_max_pixels", {{"maxPixels", -1}}), err("Missing maxPixels"));
  EXPECT_EQ(call("set_capture_max_pixels", nlohmann::json::object()), err("Missing maxPixels"));
}

TEST_F(RpcTest, CaptureMethodIsCaseInsensitiveAndUnknownNamesFail) {
  EXPECT_EQ(call("set_capture_method", {{"method", "GDI"}}), ok("null"));
  EXPECT_EQ(call("get_capture_method", {}), ok(R"("gdi")"));
  EXPECT_EQ(saved().screen_capture.method, "gdi");
  EXPECT_EQ(call("set_capture_method", {{"method", "OpenGL"}}), err("Unknown capture method: OpenGL"));
  EXPECT_EQ(call("set_capture_method", {{"method", 1}}), err("Missing param: method"));
  EXPECT_EQ(call("get_capture_method", {}), ok(R"("gdi")"));
}

TEST_F(RpcTest, EverySetOfTheMethodAndEveryBudgetChangeRenewsTheCapturers) {
  struct Step {
    std::string method;
    nlohmann::json params;
    bool renews;
  };
  for (const auto& step :
       {Step{"set_capture_method", {{"method", "dxgi"}}, true}, Step{"set_capture_method", {{"method", "dxgi"}}, true},
        Step{"set_capture_max_pixels", {{"maxPixels", 576}}, true},
        Step{"set_capture_max_pixels", {{"maxPixels", 600}}, false}, Step{"set_capture_fps", {{"fps", 10}}, false}}) {
    uint64_t before = ctx->capture->generation();
    EXPECT_EQ(call(step.method, step.params), ok("null"));
    EXPECT_EQ(ctx->capture->generation(), before + (step.renews ? 1 : 0)) << step.method << " " << step.params;
  }
}

TEST_F(RpcTest, DisplaysAndAudioDevicesByteForByte) {
  // Without capture sources both lists are empty.
  EXPECT_EQ(call("get_displays", {}), ok("[]"));
  EXPECT_EQ(call("get_audio_devices", {}), ok("[]"));

  auto screen = std::make_shared<test_support::FakeScreenCapture>();
  resource::screen::DisplayInfo left{0, "Left", 960, 1080, false};
  left.width_mm = 254;
  left.height_mm = 286;
  screen->set_displays({left, {1, "Display 2", 1920, 1080, false}});
  ctx->screen = screen;
  EXPECT_EQ(call("get_displays", {}),
            ok(R"([{"height":1080,"height_mm":286.0,"index":0,"is_hdr":false,"name":"Left",)"
               R"("physical_height_mm":286.0,"physical_width_mm":254.0,"width":960,"width_mm":254.0},)"
               R"({"height":1080,"height_mm":null,"index":1,"is_hdr":false,"name":"Display 2",)"
               R"("physical_height_mm":null,"physical_width_mm":null,"width":1920,"width_mm":null}])"));
  // A failed listing is an empty list, not an error.
  screen->fail_enumeration("no server");
  EXPECT_EQ(call("get_displays", {}), ok("[]"));

  auto audio = std::make_shared<test_support::FakeAudioCapture>();
  using resource::audio::AudioDeviceKind;
  audio->set_devices({{"Default Output", std::nullopt, resource::audio::kDefaultOutputIndex, AudioDeviceKind::Output},
                      {"Speakers", "USB Audio", 1, AudioDeviceKind::Output},
                      {"Microphone", std::nullopt, 0, AudioDeviceKind::Input}});
  ctx->audio = audio;
  EXPECT_EQ(call("get_audio_devices", {}),
            ok(R"([{"index":4294967295,"kind":"Output","name":"Default Output"},)"
               R"({"description":"USB Audio","index":1,"kind":"Output","name":"Speakers"},)"
               R"({"index":0,"kind":"Input","name":"Microphone"}])"));
}

TEST_F(RpcTest, LinkedControlSavesAndAnnouncesTheDeviceList) {
  subscribe();
  for (bool enabled : {true, false}) {
    EXPECT_EQ(call("set_linked_control", {{"enabled", enabled}, {"sourcePort", "COM3"}}), ok("null"));
    EXPECT_EQ(call("get_linked_control", {}), ok(fmt::format(R"({{"enabled":{}}})", enabled)));
    EXPECT_EQ(saved().linked_control, enabled);
    EXPECT_EQ(drain(), std::vector<std::string>{
                           R"({"jsonrpc":"2.0","method":"event","params":{"data":[],"event":"devices-changed"}})"});
  }
  // Only JSON true switches it on.
  EXPECT_EQ(call("set_linked_control", {{"enabled", "true"}}), ok("null"));
  EXPECT_EQ(call("get_linked_control", {}), ok(R"({"enabled":false})"));
}

TEST_F(RpcTest, ShortcutsConfigRoundTripsNormalised) {
  EXPECT_EQ(
      call("get_shortcuts_config", {}),
      ok(R"({"bindings":[{"action":"turn_all_lights_on"},{"action":"turn_all_lights_off"},{"action":"toggle_all_lights"},{"action":"increase_all_brightness"},{"action":"decrease_all_brightness"}]})"));
  auto reply =
      call("set_shortcuts_config",
           {{"config", {{"bindings", {{{"action", "toggle_all_lights"}, {"accelerator", "  Ctrl+Alt+L "}}}}}}});
  const std::string expected =
      R"({"bindings":[{"action":"turn_all_lights_on"},{"action":"turn_all_lights_off"},{"accelerator":"Ctrl+Alt+L","action":"toggle_all_lights"},{"action":"increase_all_brightness"},{"action":"decrease_all_brightness"}]})";
  EXPECT_EQ(reply, ok(expected));
  EXPECT_EQ(call("get_shortcuts_config", {}), ok(expected));
  EXPECT_EQ(saved().shortcuts.bindings[2].accelerator, "Ctrl+Alt+L");

  EXPECT_EQ(call("set_shortcuts_config", nlohmann::json::object()), err("Missing param: config"));
  auto invalid = call("set_shortcuts_config", {{"config", {{"bindings", {{{"action", "Toggle_all_lights"}}}}}}});
  EXPECT_NE(invalid.find(R"("message":"Invalid shortcuts config: unknown variant `Toggle_all_lights`)"),
            std::string::npos)
      << invalid;
  EXPECT_EQ(call("get_shortcuts_config", {}), ok(expected));
}

TEST_F(RpcTest, TelemetrySwitchTakesOnlyBooleans) {
  EXPECT_EQ(call("get_telemetry_enabled", {}), ok("false"));
  EXPECT_EQ(call("set_telemetry_enabled", {{"enabled", "true"}}), err("Missing param: enabled"));
  EXPECT_EQ(call("set_telemetry_enabled", {{"enabled", true}}), ok("null"));
  EXPECT_EQ(call("get_telemetry_enabled", {}), ok("true"));
}

TEST_F(RpcTest, LocaleIsOnlyAnnounced) {
  subscribe();
  EXPECT_EQ(call("set_locale", {{"locale", ""}}), ok("null"));
  EXPECT_EQ(drain(),
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"event","params":{"data":{"locale":""},"event":"locale-changed"}})"});
  EXPECT_EQ(call("set_locale", {{"locale", 5}}), err("Missing param: locale"));
  EXPECT_TRUE(drain().empty());
  // Any text up to the bound is passed on unchanged, whatever its shape.
  for (std::string text :
       {std::string("de"), std::string("en_US.UTF-8"), std::string("zh-Hans-CN"), std::string("sr@latin"),
        std::string("de CH"), std::string("1de\n<b>"), std::string("\u00e9t\u00e9"), std::string(256, 'a')}) {
    EXPECT_EQ(call("set_locale", {{"locale", text}}), ok("null")) << text;
    const auto announced = drain();
    ASSERT_EQ(announced.size(), 1U) << text;
    EXPECT_EQ(nlohmann::json::parse(announced[0])["params"]["data"]["locale"], text);
  }
  std::string accents;  // 128 characters of two bytes each
  for (int i = 0; i < 128; ++i) accents += "\u00e9";
  for (std::string text : {std::string(257, 'a'), accents + "a", std::string(9'000'000, 'a')}) {
    EXPECT_EQ(call("set_locale", {{"locale", text}}),
              err(fmt::format("locale length {} exceeds maximum 256 bytes", text.size())));
  }
  EXPECT_TRUE(drain().empty()) << "nothing refused is announced";
}

TEST_F(RpcTest, StartupStatusAndPluginGuardFollowThePluginsPhase) {
  EXPECT_EQ(
      call("get_startup_status", {}),
      ok(R"({"deviceDiscovery":{"state":"pending"},"extensions":{"state":"pending"},"plugins":{"state":"pending"}})"));
  EXPECT_EQ(server::handler::ensure_plugins_ready(*ctx).error(), server::handler::kPluginsNotReady);
  ctx->startup->plugins_running();
  EXPECT_FALSE(server::handler::ensure_plugins_ready(*ctx).ok());
  ctx->startup->plugins_failed("boom");
  EXPECT_TRUE(server::handler::ensure_plugins_ready(*ctx).ok());
  ctx->startup->discovery_running();
  EXPECT_EQ(
      call("get_startup_status", {}),
      ok(R"({"deviceDiscovery":{"state":"running"},"extensions":{"state":"pending"},"plugins":{"detail":"boom","state":"failed"}})"));
}

TEST_F(RpcTest, ApplyCoreConfigClampsAndKeepsTheMethodOnUnknownNames) {
  struct Case {
    const char* text;
    unsigned fps;
    unsigned pixels;
    std::string method;
    bool linked;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"screenCapture":{"maxPixels":2000,"fps":0,"method":"gdi"},"linkedControl":true})", 1, 2304,
       "gdi", true},
      {R"({"schemaVersion":7,"screenCapture":{"maxPixels":0,"fps":200,"method":"opengl"}})", 60, 0, "dxgi", false},
  };
  for (const auto& c : cases) {
    server_test::ContextFixture fresh;
    auto config = common::json::from_text<api::dto::CoreConfigDto>(c.text);
    ASSERT_TRUE(config.ok()) << config.error();
    server::apply_core_config(*config, *fresh.ctx);
    EXPECT_EQ(fresh.ctx->capture->fps(), c.fps);
    EXPECT_EQ(fresh.ctx->capture->max_pixels(), c.pixels);
    EXPECT_EQ(resource::screen::capture_method_name(fresh.ctx->capture->method()), c.method);
    EXPECT_EQ(fresh.ctx->devices->linked_control_enabled(), c.linked);
    EXPECT_EQ(fresh.ctx->shortcuts->current_bindings(), api::dto::default_shortcut_bindings());
  }
}

TEST_F(RpcTest, FailedSaveStillSucceeds) {
  test_support::write_file(dir.path() / "blocker", "x");
  ctx->config_dir = dir.path() / "blocker" / "config";  // cannot be created: a file is in the way
  EXPECT_EQ(call("set_capture_fps", {{"fps", 10}}), ok("null"));
  EXPECT_EQ(call("get_capture_fps", {}), ok("10"));
}

TEST_F(RpcTest, SettingsSetWhileCoreJsonCannotBeWrittenReachItOnceItCan) {
  manager::DeviceManagerOptions options(ctx->config_dir, true);
  options.save_retry_interval = std::chrono::milliseconds(20);
  ctx->devices = std::make_shared<manager::DeviceManager>(std::move(options));
  // A folder where the temporary copy goes refuses every write, as a full disk does.
  std::filesystem::create_directories(ctx->config_dir / "core.json.tmp");
  EXPECT_EQ(call("set_capture_fps", {{"fps", 12}}), ok("null"));
  EXPECT_EQ(call("set_linked_control", {{"enabled", true}}), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(ctx->config_dir / "core.json"));

  std::filesystem::remove(ctx->config_dir / "core.json.tmp");
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(ctx->config_dir / "core.json"); }));
  EXPECT_EQ(saved().screen_capture.fps, 12);
  EXPECT_TRUE(saved().linked_control);
}

// ---- usage telemetry --------------------------------------------------------------------------

TEST_F(RpcTest, UsageIsRecordedOnlyForSuccessWhileEnabled) {
  EXPECT_EQ(call("set_linked_control", {{"enabled", true}}), ok("null"));
  EXPECT_TRUE(telemetry->take().empty());

  telemetry->enabled = true;
  EXPECT_EQ(call("set_locale", {}), err("Missing param: locale"));
  EXPECT_TRUE(telemetry->take().empty());

  test_support::attach_fake(*ctx->devices, test_support::fake_state("COM1", {test_support::linear_output("o", 10)}));
  test_support::attach_fake(*ctx->devices, test_support::fake_state("COM2", {test_support::linear_output("o", 10)}));
  EXPECT_EQ(call("set_linked_control", {{"enabled", true}}), ok("null"));
  auto events = telemetry->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "linked_control_toggled");
  EXPECT_EQ(events[0].second, (nlohmann::json{{"enabled", true}, {"device_count", 2}}));
}

TEST_F(RpcTest, UsageOfDeviceMethodsFollowsTheScope) {
  // A device running rainbow, with output o1 running wave and its segment s1 running fire.
  auto catalog = std::make_shared<test_support::FakeEffectCatalog>();
  catalog->add("wave", {});
  catalog->add("fire", {});
  manager::DeviceManagerOptions options(ctx->config_dir);
  options.catalog = catalog;
  ctx->devices = std::make_shared<manager::DeviceManager>(std::move(options));
  test_support::attach_fake(*ctx->devices, test_support::fake_state("COM3", {test_support::linear_output("o1", 20),
                                                                             test_support::linear_output("o2", 5)}));
  manager::SegmentDefinition s1{"s1", "S1", manager::SegmentType::Linear, 10, std::nullopt, std::nullopt, {}};
  manager::SegmentDefinition s2{"s2", "S2", manager::SegmentType::Linear, 10, std::nullopt, std::nullopt, {}};
  ASSERT_TRUE(manager::operations::set_output_segments(*ctx->devices, "COM3", "o1", {s1, s2}));
  test_support::select_effect(*ctx->devices, {"COM3", std::nullopt, std::nullopt}, "rainbow");
  test_support::select_effect(*ctx->devices, {"COM3", "o1", std::nullopt}, "wave");
  test_support::select_effect(*ctx->devices, {"COM3", "o1", "s1"}, "fire");
  // Device ids leave the process as the first 8 bytes of their SHA-256 digest.
  const std::string hash =
      telemetry::events::sha256_hex(ctx->devices->get_device("COM3")->at("id").get<std::string>()).substr(0, 16);
  using server::handler::record_usage;

  record_usage(*ctx, "set_scope_brightness", {{"port", "COM3"}, {"outputId", "o1"}, {"brightness", 300}});
  auto events = telemetry->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "brightness_changed");
  EXPECT_EQ(events[0].second, (nlohmann::json{{"device_id_hash", hash}, {"value", 255}, {"scope", "output"}}));
  EXPECT_EQ(events[1].first, "params_adjustment");
  EXPECT_EQ(events[1].second["effect_id"], "wave");

  record_usage(
      *ctx, "update_scope_effect_params",
      {{"port", "COM3"}, {"outputId", "o1"}, {"segmentId", "s1"}, {"params", {{"speed", 1}, {"Brightness", 2}}}});
  events = telemetry->take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second["param_keys"], (nlohmann::json{"Brightness", "speed"}));
  EXPECT_EQ(events[0].second["effect_id"], "fire");
  EXPECT_EQ(events[1].second["param_key"], "Brightness");
  EXPECT_EQ(events[1].second["param_kind"], "unknown");
  EXPECT_EQ(events[2].second["param_key"], "speed");
  EXPECT_EQ(events[2].second["scope"], "segment");

  record_usage(*ctx, "set_scope_power", {{"port", "nowhere"}, {"off", true}});
  EXPECT_TRUE(telemetry->take().empty());

  record_usage(*ctx, "set_all_devices_power", {{"off", true}});
  events = telemetry->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (nlohmann::json{{"is_off", true}, {"scope", "all"}}));

  record_usage(*ctx, "set_controller_plugins_enabled", nlohmann::json::object());
  events = telemetry->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].second,
      (nlohmann::json{{"plugin_ids", nlohmann::json::array()}, {"plugin_type", "controller"}, {"enabled", true}}));
}

}  // namespace
