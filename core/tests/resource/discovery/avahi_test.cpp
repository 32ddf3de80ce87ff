// The mDNS browser over a real Avahi daemon on a private bus: a service published with
// avahi-publish is resolved with its address, port and TXT properties, and removed when its
// publisher goes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/channel.h"
#include "resource/discovery/mdns.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace mdns = resource::discovery::mdns;

// The Avahi client finds its daemon through the system bus address of the environment.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct Seen {
  std::string service_type;
  mdns::MdnsEvent event;
};

TEST(AvahiBrowser, ResolvesAPublishedServiceAndSeesItGo) {
  test_support::SessionBus bus;
  REQUIRE_STARTED(bus.not_started());
  if (!std::filesystem::exists("/usr/bin/avahi-publish")) GTEST_SKIP() << "avahi-publish is not installed";
  SystemBusAddress system_bus(bus.address());
  auto [sender, events] = common::make_channel<Seen>();
  auto sink = [sender = sender](const std::string& type, mdns::MdnsEvent event) {
    (void)sender.send(Seen{type, std::move(event)});
  };

  // No daemon on the bus yet: the browser cannot be made.
  auto missing = mdns::make_avahi_browser(sink);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());

  test_support::AvahiDaemon daemon(bus.address());
  if (!daemon.available()) GTEST_SKIP() << daemon.error();
  auto browser = mdns::make_avahi_browser(sink);
  ASSERT_TRUE(browser.ok()) << browser.error();
  sender.reset();
  ASSERT_TRUE((*browser)->browse("_light._tcp").ok());

  std::optional<test_support::PipedChild> publisher;
  publisher.emplace(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec avahi-publish -s 'Desk Lamp' _light._tcp 8080 name=Desk flag 2>&1"},
      std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  // Waits for the next event of the given kind, passing over the others.
  auto next = [&](mdns::MdnsEvent::Kind kind) -> std::optional<Seen> {
    for (;;) {
      auto got = events.receive_for(test_support::kHangGuard);
      auto* seen = std::get_if<Seen>(&got);
      if (seen == nullptr) return std::nullopt;
      if (seen->event.kind == kind) return std::move(*seen);
    }
  };
  auto resolved = next(mdns::MdnsEvent::Kind::Resolved);
  ASSERT_TRUE(resolved.has_value()) << "the published service was not resolved";
  EXPECT_EQ(resolved->service_type, "_light._tcp");
  EXPECT_EQ(resolved->event.fullname, "Desk\\032Lamp._light._tcp.local");
  ASSERT_EQ(resolved->event.addresses.size(), 1u);
  EXPECT_EQ(resolved->event.addresses[0].text, "127.0.0.1");
  EXPECT_TRUE(resolved->event.addresses[0].ipv4);
  EXPECT_EQ(resolved->event.port, 8080);
  auto txt = resolved->event.txt;
  std::sort(txt.begin(), txt.end());
  EXPECT_EQ(
      txt, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"flag", std::nullopt}, {"name", "Desk"}}));

  publisher.reset();
  auto removed = next(mdns::MdnsEvent::Kind::Removed);
  ASSERT_TRUE(removed.has_value()) << "the service's removal was not seen";
  EXPECT_EQ(removed->event.fullname, "Desk\\032Lamp._light._tcp.local");
}

}  // namespace
