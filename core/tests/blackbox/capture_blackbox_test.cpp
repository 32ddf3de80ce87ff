// The real core executable's capture sources: the display and audio device lists a client gets,
// with and without an X server and a sound server. Each test runs in a private network namespace
// (see netns.sh).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "blackbox/core_process.h"
#include "support/capture_servers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace blackbox {
namespace {

using test_support::ScopedEnv;

class CaptureBlackboxTest : public ::testing::Test {
 protected:
  // The raw reply to a request without params, skipping the events in between.
  std::string reply(const std::string& method) {
    EXPECT_TRUE(client_.send_text(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})"));
    for (;;) {
      auto text = client_.read_text();
      if (!text) {
        ADD_FAILURE() << "no reply to " << method;
        return {};
      }
      if (text->find(R"("id":1)") != std::string::npos) return *text;
    }
  }

  void start_core() {
    core_ = std::make_unique<CoreProcess>(
        std::vector<std::string>{"--config-dir", (dir_ / "config").string(), "--log-dir", (dir_ / "logs").string()});
    auto line = core_->read_stdout_line();
    ASSERT_TRUE(line) << core_->stderr_text();
    auto port = parse_port_line(*line);
    ASSERT_TRUE(port);
    ASSERT_TRUE(client_.connect(*port).ok());
  }

  test_support::TempDir dir_;
  // No sound server: the address leads nowhere.
  ScopedEnv pulse_{"PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string()};
  test_support::WsClient client_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(CaptureBlackboxTest, WithoutDisplayOrSoundServerTheListsAreEmptyButTheDefaultOutput) {
  ScopedEnv display("DISPLAY", std::nullopt);
  start_core();
  EXPECT_EQ(reply("get_displays"), R"({"id":1,"jsonrpc":"2.0","result":[]})");
  EXPECT_EQ(reply("get_audio_devices"),
            R"({"id":1,"jsonrpc":"2.0","result":[{"index":4294967295,"kind":"Output","name":"Default Output"}]})");
}

// A page opened as Core starts asks at once: the first answer already lists the sound server's
// devices.
TEST_F(CaptureBlackboxTest, TheFirstAudioDeviceListListsTheSoundServersDevices) {
  test_support::PulseServer pulse;
  if (pulse.server().empty()) {
    if (pulse.skip_reason() == "pulseaudio or pactl is not installed") GTEST_SKIP() << pulse.skip_reason();
    FAIL() << pulse.skip_reason();
  }
  ScopedEnv server("PULSE_SERVER", pulse.server());
  start_core();
  EXPECT_EQ(reply("get_audio_devices"),
            R"({"id":1,"jsonrpc":"2.0","result":[{"index":4294967295,"kind":"Output","name":"Default Output"},)"
            R"({"index":1,"kind":"Output","name":"Null Output"},{"index":0,"kind":"Input","name":"Null Input"}]})");
}

TEST_F(CaptureBlackboxTest, ListsTheMonitorsOfTheXServerItFinds) {
  test_support::XvfbServer x;
  if (x.display().empty()) {
    if (x.skip_reason() == "Xvfb is not installed") GTEST_SKIP() << x.skip_reason();
    FAIL() << x.skip_reason();
  }
  x.add_monitor("Left", 0, 0, 960, 1080, 254, 286);
  ScopedEnv display("DISPLAY", x.display());
  start_core();
  EXPECT_EQ(reply("get_displays"),
            R"({"id":1,"jsonrpc":"2.0","result":[)"
            R"({"height":1080,"height_mm":286.0,"index":0,"is_hdr":false,"name":"Left","physical_height_mm":286.0,)"
            R"("physical_width_mm":254.0,"width":960,"width_mm":254.0},)"
            R"({"height":1080,"height_mm":286.0,"index":1,"is_hdr":false,"name":"screen","physical_height_mm":286.0,)"
            R"("physical_width_mm":508.0,"width":1920,"width_mm":508.0}]})");
}

}  // namespace
}  // namespace blackbox
