#pragma once
// A private desktop for tests: Xvfb on a free display (with a short key auto-repeat delay) and,
// when asked, a session bus of its own on a unix:path address.

#include <memory>
#include <string>
#include <variant>

#include "support/capture_servers.h"
#include "support/child_process.h"
#include "support/facility.h"

namespace test_support {

class Desktop {
 public:
  // Why not when Xvfb (or dbus-daemon, when a bus is wanted) is missing or did not start.
  static std::variant<Desktop, NotStarted> start(bool with_bus);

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
