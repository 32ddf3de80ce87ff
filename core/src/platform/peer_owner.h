#pragma once
// Who is on the other end of a loopback TCP connection. Any local user can connect to a loopback
// port; the kernel knows which user owns the client's socket, and only Core's own user may drive
// it. The owner is asked through sock_diag netlink, with /proc/net/tcp{,6} as the fallback.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// The uid owning the peer socket of the connected loopback TCP socket `fd`, in this process's
// user namespace. Nothing when the peer has already closed its socket (its owner is gone with
// it); an error when neither source could be read.
common::Result<std::optional<uid_t>> loopback_peer_uid(int fd);

// The two sources on their own, for tests that compare them.
common::Result<std::optional<uid_t>> peer_uid_by_sock_diag(int fd);
common::Result<std::optional<uid_t>> peer_uid_by_proc(int fd);

// Admits the connections whose peer runs as this process's user. Thread-safe; each refused uid
// (and each kind of failed lookup) asks for one warning only, so a client retrying in a loop
// cannot flood the log.
class SameUserGate {
 public:
  SameUserGate();
  explicit SameUserGate(uid_t owner) : owner_(owner) {}

  struct Verdict {
    bool admitted = false;
    // What was refused, for the log line: a peer of another user, or one whose owner could not
    // be looked up (for one, when the process is out of file descriptors).
    std::string_view refused;
    std::string reason;  // why it was refused
    bool warn = false;   // the first refusal of this kind
  };
  // Call on a freshly accepted connection, before reading from it.
  Verdict check(int fd);

 private:
  bool first(const std::string& key);

  uid_t owner_;
  std::mutex mutex_;
  std::set<std::string> warned_;
};

}  // namespace platform
