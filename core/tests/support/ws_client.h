#pragma once
// A small blocking WebSocket client for tests: connects to Core's API on 127.0.0.1, sends frames
// and reads what comes back with a time limit. One thread uses one client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "support/hang_guard.h"

namespace test_support {

struct WsConnectOptions {
  std::optional<std::string> origin;  // Origin header; none is sent when absent
  std::optional<std::string> host;    // Host header; "127.0.0.1:<port>" when absent
  std::string target = "/";
  std::chrono::milliseconds timeout = kHangGuard;
};

struct WsFrame {
  enum class Kind { Text, Binary, Pong, Closed, Timeout };
  Kind kind = Kind::Timeout;
  std::string data;  // the message, the pong payload, or the close/error reason
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and performs the WebSocket handshake. On a refused upgrade the error names the
  // HTTP status, which handshake_status() also gives.
  common::Status connect(uint16_t port, const WsConnectOptions& options = {});
  // Status code of the last handshake response (101 on success), 0 when none was received.
  unsigned handshake_status() const;

  common::Status send_text(std::string_view text);
  common::Status send_binary(std::string_view data);
  common::Status ping(std::string_view payload);

  // The next frame received, in arrival order; Timeout when none arrives in time. A shorter
  // `timeout` than the hang guard is for frames that are expected not to come.
  WsFrame read_frame(std::chrono::milliseconds timeout = kHangGuard);
  // The next text frame, skipping pongs and binary frames; nothing on timeout or close.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = kHangGuard);

  // The next JSON-RPC reply (a message with an "id"), parsed; the events read on the way are
  // skipped, their names appended to `events` when given. Nothing on timeout or close.
  std::optional<nlohmann::json> read_reply(std::chrono::milliseconds timeout = kHangGuard,
                                           std::vector<std::string>* events = nullptr);

  // Sends a Close frame and waits briefly for the server's answer, then drops the socket.
  void close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
