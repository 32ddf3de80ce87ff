#pragma once
// The base of black-box tests that are not about the tray: Core runs without a display, with its
// configuration and log folders in a fresh temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blackbox/core_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace blackbox {

class HeadlessCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  std::filesystem::path config_dir() const { return dir_ / "config"; }
  std::filesystem::path log_dir() const { return dir_ / "logs"; }
  std::vector<std::string> folder_args() const {
    return {"--config-dir", config_dir().string(), "--log-dir", log_dir().string()};
  }
  // The records of core.log so far.
  std::vector<nlohmann::json> log() const { return read_log((log_dir() / "core.log").string()); }
  // Whether some record of core.log mentions `text`, within `timeout`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = test_support::kHangGuard) const {
    return log_mentions((log_dir() / "core.log").string(), text, timeout);
  }

  // Sends one request and reads its reply: the result, the whole reply when it is an error, null
  // when none came.
  static nlohmann::json call(test_support::WsClient& client, const std::string& method,
                             const nlohmann::json& params = nlohmann::json::object()) {
    const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    EXPECT_TRUE(client.send_text(request.dump()));
    auto message = client.read_reply();
    if (!message) {
      ADD_FAILURE() << "no reply to " << method;
      return nullptr;
    }
    return message->contains("result") ? (*message)["result"] : *message;
  }

  test_support::TempDir dir_;
};

}  // namespace blackbox
