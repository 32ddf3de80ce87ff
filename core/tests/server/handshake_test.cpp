#include "server/handshake.h"

#include <gtest/gtest.h>

namespace {

using server::handshake::is_allowed_host;
using server::handshake::is_allowed_origin;
using server::handshake::refusal_reason;

TEST(HandshakeTest, OnlyLoopbackAndGuiOriginsAreAllowed) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:5173", true},
      {"https://localhost:8443", true},
      {"HTTP://LOCALHOST", true},
      {"http://[::1]:3000", true},
      {"tevra://localhost", true},
      {"ext-page://abc123", true},
      {"https://example.com", false},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://evil.com:127", false},
      {"http://127.0.0.2", false},
      {"null", false},
      {"", false},
      {"file://", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://[::1", false},
      {"ws://127.0.0.1:80", false},
      {"http://user@localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
}

TEST(HandshakeTest, HostMustNameTheLoopbackListener) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", true}, {"localhost:4000", true},   {"LocalHost:4000", true}, {"[::1]:4000", true},
      {"127.0.0.1", false},     {"127.0.0.1:4001", false},  {"evil.com:4000", false}, {"", false},
      {"[::1]", false},         {"localhost:4000x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_host(c.host, 4000), c.allowed) << c.host;
}

TEST(HandshakeTest, AbsentOriginIsAllowedButAbsentHostIsNot) {
  EXPECT_FALSE(refusal_reason(std::nullopt, "127.0.0.1:4000", 4000));
  EXPECT_TRUE(refusal_reason(std::nullopt, std::nullopt, 4000));
  EXPECT_EQ(refusal_reason("https://example.com", "127.0.0.1:4000", 4000), "origin not allowed: https://example.com");
}

}  // namespace
