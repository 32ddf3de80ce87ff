#include "support/desktop.h"

#include <cstdlib>

namespace test_support {

std::variant<Desktop, NotStarted> Desktop::start(bool with_bus) {
  Desktop desktop;
  desktop.xvfb_ =
      std::make_unique<XvfbServer>("640x480x24", std::vector<std::string>{"-ardelay", "150", "-arinterval", "30"});
  if (desktop.xvfb_->not_started()) return *desktop.xvfb_->not_started();
  if (with_bus) {
    desktop.bus_ = std::make_unique<SessionBus>();
    if (desktop.bus_->not_started()) return *desktop.bus_->not_started();
  }
  return desktop;
}

void Desktop::export_environment() const {
  ::setenv("DISPLAY", display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  if (bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  // No accessibility bus and no settings daemon: the toolkit would start them through the bus,
  // and they outlive the test with a socket in the home folder that the next test then meets.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

}  // namespace test_support
