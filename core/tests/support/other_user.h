#pragma once
// A loopback client run by another Unix user: a child process that drops to an unprivileged uid
// before it opens its socket, so the server sees a peer of another user.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

struct OtherUserReply {
  std::optional<std::string> skipped;  // why the child could not become another user
  bool connected = false;
  std::string received;  // everything the server wrote before it closed
};

// Connects to 127.0.0.1:<port> as `uid` (gid the same), writes `request` and reads until the
// server closes (at most 10 s).
OtherUserReply talk_as_other_user(uint16_t port, std::string_view request, uid_t uid = 65534);

}  // namespace test_support
