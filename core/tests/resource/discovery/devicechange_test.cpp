// The device-change source against the real facilities: logind's sleep signal on a private bus
// that stands in for the system bus, and a udev "change" raised through /sys.

#include "resource/discovery/linux/devicechange.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/capture_log.h"
#include "support/child_process.h"
#include "support/descriptor_limit.h"
#include "support/failing_poll.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using resource::discovery::TriggerEvent;
using resource::discovery::TriggerSource;
using resource::discovery::linux::LinuxTriggerSource;
using resource::discovery::linux::WatcherOptions;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

Bus connect(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  Bus bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
    return nullptr;
  }
  return bus;
}

// Emits PrepareForSleep from `bus` (to everyone, or only to `destination`) and waits until the
// daemon has taken it.
void emit_prepare_for_sleep(sd_bus* bus, bool sleeping, const std::string& destination = {}) {
  sd_bus_message* signal = nullptr;
  ASSERT_GE(sd_bus_message_new_signal(bus, &signal, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep"),
            0);
  if (!destination.empty()) {
    EXPECT_GE(sd_bus_message_set_destination(signal, destination.c_str()), 0);
  }
  EXPECT_GE(sd_bus_message_append(signal, "b", static_cast<int>(sleeping)), 0);
  EXPECT_GE(sd_bus_send(bus, signal, nullptr), 0);
  sd_bus_message_unref(signal);
  // A round trip to the daemon: it has routed the signal before it answers.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  EXPECT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                               &error, &reply, ""),
            0);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

// The next event, waiting at most the hang guard.
std::optional<TriggerEvent> next_event(TriggerSource& source, common::Clock& clock) {
  auto next = source.wait(clock.now() + test_support::kHangGuard);
  if (auto* event = std::get_if<TriggerEvent>(&next)) return *event;
  return std::nullopt;
}

TEST(DeviceChangeSource, LogindSleepSignalsFromLogindOnly) {
  test_support::capture_log();
  test_support::SessionBus daemon;
  REQUIRE_STARTED(daemon.not_started());
  auto logind = connect(daemon.address());
  auto impostor = connect(daemon.address());
  ASSERT_TRUE(logind && impostor);
  ASSERT_GE(sd_bus_request_name(logind.get(), "org.freedesktop.login1", 0), 0);

  common::SteadyClock clock;
  LinuxTriggerSource source(clock, WatcherOptions{false, true, daemon.address()});
  ASSERT_TRUE(source.has_logind());
  // Another connection's signal of the same name and path is not logind's, also when it is sent
  // to the source alone.
  emit_prepare_for_sleep(impostor.get(), false);
  emit_prepare_for_sleep(impostor.get(), false, source.bus_name());
  emit_prepare_for_sleep(logind.get(), true);
  emit_prepare_for_sleep(logind.get(), false);

  auto first = next_event(source, clock);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, TriggerEvent::Kind::Suspend);
  auto second = next_event(source, clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, TriggerEvent::Kind::Resume);
  // Nothing else came: the source only times out now.
  EXPECT_TRUE(std::holds_alternative<TriggerSource::Timeout>(source.wait(clock.now() + 200ms)));
}

TEST(DeviceChangeSource, WithoutASystemBusOnlyTheErrorLine) {
  auto& log = test_support::capture_log();
  log.take_entries();
  common::SteadyClock clock;
  const std::string missing = "unix:path=" + (std::filesystem::temp_directory_path() / "no-such-bus-13").string();
  LinuxTriggerSource source(clock, WatcherOptions{false, true, missing});
  EXPECT_FALSE(source.has_logind());
  auto entries = log.take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::Error);
  EXPECT_EQ(entries[0].message, "[devicechange] logind sleep signals unavailable");
  EXPECT_FALSE(entries[0].fields["err"].empty());
  // Ending the source ends its wait.
  source.end();
  EXPECT_TRUE(std::holds_alternative<TriggerSource::Ended>(source.wait(std::nullopt)));
}

// logind's bus at `address` with a logind on it that announces a resume on request.
struct FakeLogind {
  explicit FakeLogind(const std::string& socket) : daemon(socket) {
    if (!daemon.available()) return;
    logind = connect(daemon.address());
    if (logind) {
      EXPECT_GE(sd_bus_request_name(logind.get(), "org.freedesktop.login1", 0), 0);
    }
  }
  test_support::SessionBus daemon;
  Bus logind;
};

// Announces resumes until the source reports one; false after the hang guard.
bool resume_seen(FakeLogind& bus, LinuxTriggerSource& source, common::Clock& clock) {
  for (const auto until = clock.now() + test_support::kHangGuard; clock.now() < until;) {
    emit_prepare_for_sleep(bus.logind.get(), false);
    auto next = source.wait(clock.now() + 100ms);
    if (auto* event = std::get_if<TriggerEvent>(&next)) return event->kind == TriggerEvent::Kind::Resume;
  }
  return false;
}

TEST(DeviceChangeSource, LogindBusThatIsMissingOrDropsIsConnectedAgain) {
  test_support::capture_log();
  test_support::TempDir dir;
  const std::string socket = (dir.path() / "bus").string();
  common::SteadyClock clock;
  LinuxTriggerSource source(clock, WatcherOptions{false, true, "unix:path=" + socket});
  EXPECT_FALSE(source.has_logind());

  {
    // The bus comes up after the source started.
    FakeLogind bus(socket);
    REQUIRE_STARTED(bus.daemon.not_started());
    ASSERT_TRUE(bus.logind);
    EXPECT_TRUE(resume_seen(bus, source, clock));
  }
  // The bus went away and comes back at the same address.
  FakeLogind again(socket);
  ASSERT_TRUE(again.logind);
  EXPECT_TRUE(resume_seen(again, source, clock));
  EXPECT_TRUE(source.has_logind());
}

TEST(DeviceChangeSource, AFailedWaitIsLoggedOnceAndWaitingGoesOn) {
  auto& log = test_support::capture_log();
  test_support::TempDir dir;
  FakeLogind bus((dir.path() / "bus").string());
  REQUIRE_STARTED(bus.daemon.not_started());
  ASSERT_TRUE(bus.logind);
  common::SteadyClock clock;
  test_support::FailingPoll poll;
  LinuxTriggerSource source(clock, WatcherOptions{false, true, bus.daemon.address(), poll.function()});
  ASSERT_TRUE(source.has_logind());
  log.take_entries();
  poll.fail(true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<TriggerSource::Timeout>(source.wait(clock.now() + 150ms)));
  }
  poll.fail(false);
  auto entries = log.take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::Error);
  EXPECT_EQ(entries[0].message, "[devicechange] Waiting for device changes failed");
  EXPECT_FALSE(entries[0].fields["err"].empty());
  // Waiting works again and says so.
  EXPECT_TRUE(resume_seen(bus, source, clock));
  EXPECT_EQ(log.count("[devicechange] Waiting for device changes works again"), 1u);
}

const std::filesystem::path kTty0Uevent = "/sys/class/tty/tty0/uevent";

// Has the kernel announce a "change" of tty0; false when writing its uevent file is refused.
bool announce_tty0_change() {
  std::ofstream out(kTty0Uevent);
  out << "change" << std::flush;
  return static_cast<bool>(out);
}

TEST(DeviceChangeSource, UdevReportsATtyChange) {
  test_support::capture_log();
  common::SteadyClock clock;
  LinuxTriggerSource source(clock, WatcherOptions{true, false, ""});
  if (!source.has_udev()) GTEST_SKIP() << "no udev monitor here (see the log line)";
  if (!announce_tty0_change()) GTEST_SKIP() << "writing " << kTty0Uevent << " was refused: " << std::strerror(errno);
  // Other programs may add or change ttys meanwhile: look for ours among what comes.
  std::vector<std::string> seen;
  for (;;) {
    auto event = next_event(source, clock);
    ASSERT_TRUE(event.has_value()) << "no uevent of tty0 arrived; seen: " << testing::PrintToString(seen);
    EXPECT_EQ(event->kind, TriggerEvent::Kind::DeviceChange);
    if (event->detail.find("change tty tty0") != std::string::npos) break;
    seen.push_back(event->detail);
  }
}

// A monitor that cannot open at start for a passing reason (no descriptor to spare) opens on a
// later attempt and then reports device changes, its outage logged once.
TEST(DeviceChangeSource, AUdevMonitorThatCannotOpenAtStartOpensLater) {
  auto& log = test_support::capture_log();
  common::SteadyClock clock;
  if (!LinuxTriggerSource(clock, WatcherOptions{true, false, ""}).has_udev()) {
    GTEST_SKIP() << "no udev monitor here (see the log line)";
  }
  if (!announce_tty0_change()) GTEST_SKIP() << "writing " << kTty0Uevent << " was refused: " << std::strerror(errno);
  log.take_entries();
  std::unique_ptr<LinuxTriggerSource> source;
  {
    // Room for the source's wake pipe only.
    test_support::DescriptorLimit two(2);
    source = std::make_unique<LinuxTriggerSource>(clock, WatcherOptions{true, false, ""});
  }
  ASSERT_FALSE(source->has_udev());

  // Changes are announced until one is reported: those before the monitor opens go unheard.
  bool seen = false;
  for (const auto until = clock.now() + test_support::kHangGuard; !seen && clock.now() < until;) {
    announce_tty0_change();
    for (auto next = source->wait(clock.now() + 100ms); !seen && std::holds_alternative<TriggerEvent>(next);
         next = source->wait(clock.now() + 100ms)) {
      seen = std::get<TriggerEvent>(next).detail.find("change tty tty0") != std::string::npos;
    }
  }
  EXPECT_TRUE(seen) << "no uevent of tty0 arrived";
  EXPECT_TRUE(source->has_udev());
  EXPECT_EQ(log.count("[devicechange] udev monitor unavailable"), 1u);
  EXPECT_EQ(log.count("[devicechange] udev monitor available again"), 1u);
}

}  // namespace
