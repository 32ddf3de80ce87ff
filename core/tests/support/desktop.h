#pragma once
// A private desktop for tests: Xvfb on a free display (with a short key auto-repeat delay) and,
// when asked, a session bus of its own on a unix:path address.

#include <memory>
#include <optional>
#include <string>

#include "support/capture_servers.h"
#include "support/child_process.h"

namespace test_support {

class Desktop {
 public:
  // Nothing when Xvfb is not installed (or dbus-daemon, when a bus is wanted).
  static std::optional<Desktop> start(bool with_bus);

  // ":N"
  const std::string& display() const { return xvfb_->display(); }
  // "unix:path=..." (empty without a bus)
  std::string bus_address() const { return bus_ ? bus_->address() : std::string(); }

  // Points this process's DISPLAY (and session bus) at this desktop.
  void export_environment() const;

  // End the X server or the session bus under the programs using them.
  void stop_display() { xvfb_->stop(); }
  void stop_bus() {
    if (bus_) bus_->stop();
  }

 private:
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<SessionBus> bus_;
};

}  // namespace test_support
