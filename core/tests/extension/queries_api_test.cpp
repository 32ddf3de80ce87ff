// Which families each permission unlocks, and the effect, display, audio and media queries.

#include <gtest/gtest.h>

#include <string>

#include "extension/api_fixture.h"
#include "plugin/core/enabled.h"
#include "plugin/effect/registry.h"
#include "resource/media/service.h"
#include "support/fake_audio_capture.h"
#include "support/fake_hid.h"
#include "support/fake_screen_capture.h"

namespace extension_test {
namespace {

class ExtensionQueries : public ExtensionApi {
 protected:
  ~ExtensionQueries() override {
    plugin::effect::registry::slot().store({});
    plugin::core::enabled::set_effect_enabled_map({});
  }
  api::SystemSources sources() {
    api::SystemSources out;
    out.hid = std::make_shared<test_support::FakeHidApi>();
    return out;
  }
};

TEST_F(ExtensionQueries, PermissionsUnlockTheirFamiliesWithSharedFunctionValues) {
  const char* tcp[] = {"(ext.net or {}).tcp", "ext.tcp_connect", "ext.tcp_send",     "ext.tcp_recv",
                       "ext.tcp_recv_exact",  "ext.tcp_close",   "ext.tcp_write_all"};
  const char* http[] = {"(ext.net or {}).http", "ext.http_request", "ext.http_open", "ext.http_read", "ext.http_close"};
  const char* process[] = {"ext.spawn_process", "ext.is_process_alive", "ext.kill_process"};
  const char* hid[] = {"ext.hid_enumerate",
                       "ext.hid_open",
                       "ext.hid_open_path",
                       "ext.hid_write",
                       "ext.hid_read",
                       "ext.hid_send_feature_report",
                       "ext.hid_get_feature_report",
                       "ext.hid_close"};
  const char* media[] = {"ext.get_media_session", "ext.get_current_media"};
  struct Case {
    const char* permissions;
    bool tcp, http, process, hid, media;
  };
  const Case cases[] = {
      {"[]", false, false, false, false, false},
      {R"(["network"])", true, true, false, false, false},
      {R"(["network:tcp"])", true, false, false, false, false},
      {R"(["network:http"])", false, true, false, false, false},
      {R"(["process", "process"])", false, false, true, false, false},
      {R"(["hardware:hid"])", false, false, false, true, false},
      {R"(["media:session"])", false, false, false, false, true},
      {R"(["Network", "process ", "hardware:HID"])", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions);
    auto s = script("p", c.permissions, sources());
    ASSERT_TRUE(s->installed);
    auto check = [&](auto& names, bool present) {
      for (const char* name : names) EXPECT_EQ(s->eval(std::string(name) + " ~= nil"), present) << name;
    };
    check(tcp, c.tcp);
    check(http, c.http);
    check(process, c.process);
    check(hid, c.hid);
    check(media, c.media);
    for (const char* name : {"get_effects", "get_effect_params", "get_displays", "get_audio_devices"}) {
      EXPECT_EQ(s->eval(std::string("type(ext.") + name + ")"), "function") << name;
    }
    if (c.tcp) {
      EXPECT_EQ(s->eval("ext.net.tcp.write == ext.tcp_send and ext.net.tcp.write_all == ext.tcp_write_all and "
                        "ext.net.tcp.read == ext.tcp_recv and ext.net.tcp.read_exact == ext.tcp_recv_exact and "
                        "ext.net.tcp.close == ext.tcp_close and ext.net.tcp.connect ~= ext.tcp_connect"),
                true);
    }
    if (c.http) {
      EXPECT_EQ(s->eval("ext.net.http.request == ext.http_request and ext.net.http.open == ext.http_open and "
                        "ext.net.http.stream == ext.http_open and ext.net.http.read == ext.http_read and "
                        "ext.net.http.close == ext.http_close"),
                true);
    }
    if (c.media) {
      EXPECT_EQ(s->eval("ext.get_media_session == ext.get_current_media"), true);
    }
  }
}

TEST_F(ExtensionQueries, HidPermissionWithoutAWorkingLibraryLeavesNoTable) {
  auto hid = std::make_shared<test_support::FakeHidApi>();
  hid->fail_start("no hidraw");
  api::SystemSources system;
  system.hid = hid;
  auto s = script("p", R"(["hardware:hid"])", system);
  EXPECT_FALSE(s->installed);
  EXPECT_EQ(s->eval("ext"), json());
}

TEST_F(ExtensionQueries, EffectsListTurnOffAndOnlyEnabledPlugins) {
  auto plugin = [&](const std::string& id, const std::string& params) {
    plugin::core::ScannedPlugin out;
    out.dir = tmp.path() / "effects" / id;
    std::filesystem::create_directories(out.dir);
    out.manifest.id = id;
    out.manifest.name = id + " name";
    out.manifest.version = "1.0.0";
    out.manifest.publisher = "Acme";
    out.manifest.type = "effect";
    out.manifest.language = "lua";
    out.manifest.entry = "init.lua";
    out.entry_path = out.dir / "init.lua";
    out.manifest_json = R"({"id":")" + id + R"(","type":"effect","icon":"dot","params":)" + params + "}";
    return out;
  };
  plugin::effect::registry::load_effect_manifests(
      {plugin("wave", R"([{"key":"speed","label":"Speed","type":"slider","min":1,"max":5,"default":2}])"),
       plugin("off", "[]")},
      true);
  plugin::core::enabled::set_effect_enabled_map({{"off", false}});
  auto s = script("p");
  EXPECT_EQ(s->eval("ext.get_effects()"), json::parse(R"([{"id":"turn_off","name":{"raw":"Turn Off"}},
                            {"id":"wave","name":{"raw":"wave name"},"icon":"dot"}])"));
  EXPECT_EQ(s->eval("ext.get_effect_params('wave')[1].key"), "speed");
  EXPECT_EQ(s->eval("#ext.get_effect_params('nothing')"), 0);
  EXPECT_EQ(s->eval("#ext.get_effect_params('off')"), 0);
  EXPECT_NE(s->message_of("ext.get_effect_params({})").find("bad argument #1"), std::string::npos);
}

TEST_F(ExtensionQueries, DisplaysAndAudioDevicesComeFromTheirServicesOrAreEmpty) {
  auto screen = std::make_shared<test_support::FakeScreenCapture>();
  screen->set_displays({{0, "HDMI-1", 1920, 1080, false, 600.0, 340.0}, {1, "DP-2", 800, 600, true}});
  auto audio = std::make_shared<test_support::FakeAudioCapture>();
  audio->set_devices({{"Mic", std::nullopt, 0, resource::audio::AudioDeviceKind::Input}});
  api::SystemSources system;
  system.screen = screen;
  system.audio = audio;
  auto s = script("p", "[]", system);
  EXPECT_EQ(s->eval("{#ext.get_displays(), ext.get_displays()[1].width_mm, ext.get_displays()[2].width_mm,"
                    " ext.get_displays()[2].is_hdr}"),
            json::parse("[2, 600.0, null, true]"));
  EXPECT_EQ(s->eval("ext.get_audio_devices()"), json::parse(R"([{"index":0,"kind":"Input","name":"Mic"}])"));
  screen->fail_enumeration("no display server");
  EXPECT_NE(s->message_of("ext.get_displays()").find("no display server"), std::string::npos);

  auto bare = script("q");
  EXPECT_EQ(bare->eval("#ext.get_displays() + #ext.get_audio_devices()"), 0);
}

TEST_F(ExtensionQueries, MediaSessionArtworkIsScaledToTheAskedSize) {
  auto media =
      std::make_shared<resource::media::MediaService>(resource::media::MediaOptions{.watch = false, .bus_address = ""});
  api::SystemSources system;
  system.media = media;
  auto s = script("p", R"(["media:session"])", system);
  EXPECT_EQ(s->eval("ext.get_media_session()"), json());

  auto art = std::make_shared<resource::media::AlbumArt>();
  art->width = 300;
  art->height = 200;
  art->stride = 300 * 4;
  // Every pixel blue 0x11, green 0x22, red 0x33.
  for (int i = 0; i < 300 * 200; ++i) art->bgra.insert(art->bgra.end(), {0x11, 0x22, 0x33, 0xff});
  resource::media::MediaSnapshot snapshot;
  snapshot.title = "Song";
  media->publish_changes(snapshot, art);

  struct Case {
    const char* size;
    int width, height;
  };
  for (const Case& c :
       {Case{"64", 64, 43}, Case{"1000", 300, 200}, Case{"", 192, 128}, Case{"nil", 192, 128}, Case{"0", 192, 128}}) {
    SCOPED_TRACE(c.size);
    auto value = s->eval(std::string("ext.get_current_media(") + c.size + ")");
    EXPECT_EQ(value["title"], "Song");
    EXPECT_EQ(value["has_artwork"], true);
    EXPECT_EQ(value["artwork"]["width"], c.width);
    EXPECT_EQ(value["artwork"]["height"], c.height);
    EXPECT_EQ(value["artwork"]["pixels"].size(), static_cast<size_t>(c.width * c.height));
    EXPECT_EQ(value["artwork"]["pixels"][c.width * c.height - 1], 0x332211);
  }
  EXPECT_NE(s->message_of("ext.get_media_session(-1)").find("bad argument #1"), std::string::npos);

  media->publish_changes(snapshot, nullptr);
  EXPECT_EQ(s->eval("{ext.get_media_session().has_artwork, ext.get_media_session().artwork}"), json({false}));
}

}  // namespace
}  // namespace extension_test
