// The real core executable's capture sources: the display and audio device lists a client gets,
// with and without an X server and a sound server. Each test runs in a private network namespace
// (see netns.sh).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/core_process.h"
#include "runtime/control.h"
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
    port_ = *port;
    ASSERT_TRUE(client_.connect(*port).ok());
  }

  test_support::TempDir dir_;
  // No sound server: the address leads nowhere.
  ScopedEnv pulse_{"PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string()};
  test_support::WsClient client_;
  std::unique_ptr<CoreProcess> core_;
  uint16_t port_ = 0;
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
  REQUIRE_STARTED(pulse.not_started());
  ScopedEnv server("PULSE_SERVER", pulse.server());
  start_core();
  EXPECT_EQ(reply("get_audio_devices"),
            R"({"id":1,"jsonrpc":"2.0","result":[{"index":4294967295,"kind":"Output","name":"Default Output"},)"
            R"({"index":1,"kind":"Output","name":"Null Output"},{"index":0,"kind":"Input","name":"Null Input"}]})");
}

// Two pages opened as Core starts, while the sound server takes connections but answers nothing
// (as a stopped one does): their device lists wait for the first attempt on it, and nobody waits
// with them. Another client connects and is answered and the control socket answers, both before
// the lists; a shutdown ends Core before that attempt gives up.
TEST_F(CaptureBlackboxTest, EarlyAudioListsOnASoundServerThatNeverAnswersHoldUpNoOneElse) {
  test_support::PulseServer pulse;
  REQUIRE_STARTED(pulse.not_started());
  pulse.freeze();
  ScopedEnv server("PULSE_SERVER", pulse.server());
  start_core();
  test_support::WsClient second;
  ASSERT_TRUE(second.connect(port_).ok());
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"get_audio_devices"})";
  ASSERT_TRUE(client_.send_text(list).ok());
  ASSERT_TRUE(second.send_text(list).ok());

  // What is answered, in the order the answers come; each page is read on a thread of its own.
  std::mutex mutex;
  std::vector<std::string> answered;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    answered.push_back(what);
  };
  std::vector<std::jthread> pages;
  for (auto* page : {&client_, &second}) {
    pages.emplace_back([page, &note] {
      // A reply, or the close of a Core that ended first.
      (void)page->read_reply();
      note("list");
    });
  }

  test_support::WsClient other;
  ASSERT_TRUE(other.connect(port_).ok());
  ASSERT_TRUE(other.send_text(R"({"jsonrpc":"2.0","id":2,"method":"get_capture_fps"})").ok());
  auto fps = other.read_reply();
  ASSERT_TRUE(fps);
  EXPECT_EQ((*fps)["result"], 30);
  note("other client");
  auto ping = runtime::control::ping(test_support::kHangGuard);
  EXPECT_TRUE(ping) << ping.error();
  note("control ping");
  auto shutdown = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(shutdown) << shutdown.error();
  EXPECT_TRUE(shutdown->ok);
  EXPECT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
  pages.clear();
  EXPECT_EQ(answered, (std::vector<std::string>{"other client", "control ping", "list", "list"}));
  // The attempt was ended by the shutdown, not by its own bound.
  const std::string core_log = (dir_ / "logs" / "core.log").string();
  EXPECT_TRUE(log_mentions(core_log, "[main] Shutting down", std::chrono::milliseconds(0)));
  EXPECT_FALSE(log_mentions(core_log, "[audio] Sound server unavailable", std::chrono::milliseconds(0)));
  pulse.thaw();
}

TEST_F(CaptureBlackboxTest, ListsTheMonitorsOfTheXServerItFinds) {
  test_support::XvfbServer x;
  REQUIRE_STARTED(x.not_started());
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
