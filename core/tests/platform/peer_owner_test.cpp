#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "common/fd.h"
#include "support/descriptor_limit.h"
#include "support/other_user.h"

namespace {

// A listener on an ephemeral loopback port.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  common::UniqueFd accept() { return common::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  common::UniqueFd connect() const {
    common::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return client;
  }

  common::UniqueFd fd;
  uint16_t port = 0;
};

using Lookup = common::Result<std::optional<uid_t>> (*)(int);
const std::pair<const char*, Lookup> kLookups[] = {
    {"sock_diag", platform::peer_uid_by_sock_diag},
    {"/proc/net/tcp", platform::peer_uid_by_proc},
    {"either", platform::loopback_peer_uid},
};

TEST(PeerOwnerTest, AClientOfThisUserIsSeenAsThisUser) {
  Listener listener;
  auto client = listener.connect();
  auto served = listener.accept();
  for (const auto& [name, lookup] : kLookups) {
    auto uid = lookup(served.get());
    ASSERT_TRUE(uid) << name << ": " << uid.error();
    EXPECT_EQ(*uid, std::optional<uid_t>(::geteuid())) << name;
  }
  EXPECT_TRUE(platform::SameUserGate().check(served.get()).admitted);
}

TEST(PeerOwnerTest, AClientOfAnotherUserIsSeenAsThatUserAndRefusedWithOneWarning) {
  Listener listener;
  platform::SameUserGate gate;
  for (int round = 0; round < 2; ++round) {
    auto client = std::async(std::launch::async,
                             [port = listener.port] { return test_support::talk_as_other_user(port, "hello"); });
    // A child that cannot change its user never connects; the poll keeps the accept from waiting.
    pollfd pending{listener.fd.get(), POLLIN, 0};
    if (::poll(&pending, 1, 10'000) != 1) {
      auto reply = client.get();
      if (reply.skipped) GTEST_SKIP() << *reply.skipped;
      FAIL() << "the client of another user never connected";
    }
    auto served = listener.accept();
    for (const auto& [name, lookup] : kLookups) {
      auto uid = lookup(served.get());
      ASSERT_TRUE(uid) << name << ": " << uid.error();
      EXPECT_EQ(*uid, std::optional<uid_t>(65534)) << name;
    }
    auto verdict = gate.check(served.get());
    EXPECT_FALSE(verdict.admitted);
    EXPECT_EQ(verdict.reason, "peer runs as uid 65534");
    EXPECT_EQ(verdict.warn, round == 0) << "round " << round;
    served.close();
    EXPECT_EQ(client.get().received, "");
  }
}

TEST(PeerOwnerTest, APeerThatIsGoneHasNoOwnerAndIsNotAdmitted) {
  Listener listener;
  auto client = listener.connect();
  auto served = listener.accept();
  ASSERT_EQ(::send(client.get(), "x", 1, 0), 1);
  // Closed with a reset: the peer socket is gone at once, its request still waits unread.
  linger abort{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  client.close();
  for (const auto& [name, lookup] : kLookups) {
    auto uid = lookup(served.get());
    ASSERT_TRUE(uid) << name << ": " << uid.error();
    EXPECT_EQ(*uid, std::nullopt) << name;
  }
  auto verdict = platform::SameUserGate().check(served.get());
  EXPECT_FALSE(verdict.admitted);
  EXPECT_FALSE(verdict.warn);
}

// A connection whose owner cannot be looked up is refused for that reason, with the system's
// error, and not taken for another user's: a descriptor that is no socket, and a process with no
// descriptor left (both sources need one).
TEST(PeerOwnerTest, APeerWhoseOwnerCannotBeLookedUpIsRefusedWithTheSystemsReason) {
  Listener listener;
  auto client = listener.connect();
  auto served = listener.accept();
  common::UniqueFd not_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* name;
    int fd;
    int spare_descriptors;  // -1: no limit
    std::string reason;
  };
  const std::string enotsock = "Socket operation on non-socket (os error 88)";
  const std::string emfile = "Too many open files (os error 24)";
  // The case without descriptors comes second: these paths' first use may open files of its own.
  const Case cases[] = {
      {"not a socket", not_socket.get(), -1, enotsock + "; " + enotsock},
      {"out of descriptors", served.get(), 0, "sock_diag: " + emfile + "; cannot read /proc/net/tcp: " + emfile},
  };
  platform::SameUserGate gate;
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      platform::SameUserGate::Verdict verdict;
      {
        std::optional<test_support::DescriptorLimit> limit;
        if (c.spare_descriptors >= 0) limit.emplace(c.spare_descriptors);
        verdict = gate.check(c.fd);
      }
      EXPECT_FALSE(verdict.admitted) << c.name;
      EXPECT_EQ(verdict.refused, "Refused a connection whose owner could not be looked up") << c.name;
      EXPECT_EQ(verdict.reason, c.reason) << c.name;
      EXPECT_EQ(verdict.warn, round == 0) << c.name << ", round " << round;
    }
  }
  EXPECT_TRUE(gate.check(served.get()).admitted) << "admitted once descriptors are free";
}

}  // namespace
