#pragma once
// A private X server (Xvfb on a free display, no window manager) for tests of X clients.

#include <sys/types.h>

#include <string>

namespace test_support {

class XvfbServer {
 public:
  // Starts Xvfb and waits until it names its display; available() tells whether that worked.
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool available() const { return !display_.empty(); }
  // ":<n>"
  const std::string& display() const { return display_; }
  // Why the server is not available.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace test_support
