// The real core executable with a serial LED strip: a pseudo-terminal presented as a USB serial
// port through a sysfs tree of the test's making (bind-mounted over /sys in core's own mount
// namespace), driven by the test controller plugin. The test answers the strip's protocol.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "blackbox/core_process.h"
#include "blackbox/hostile_lua.h"
#include "blackbox/small_disk.h"
#include "common/base64.h"
#include "runtime/control.h"
#include "support/eventually.h"
#include "support/strip_peer.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/zip_writer.h"

namespace blackbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint8_t kLeds = 10;
using test_support::StripPeer;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

// How a serial port hangs in sysfs. A UART bridge has a usb-serial port device between its USB
// interface and the tty; a native USB port (CDC-ACM) has its tty right under the interface.
struct UsbSerialPort {
  std::string usb = "1-1";  // the USB device, by its place on the bus
  std::string tty = "ttyUSB0";
  std::string vid = "1a86";
  std::string pid = "7523";
  std::string driver = "ch341";  // the interface's driver
  std::string interface_class = "ff";
  bool bridge = true;
};

// A sysfs tree in which the pseudo-terminal is the tty of a USB serial port (by default ttyUSB0
// of a CH341 adapter, 1a86:7523, interface 0). Its links point into /sys, where core finds the
// tree. Several ports can share one tree.
fs::path make_sysfs(const fs::path& root, const std::string& pty, const UsbSerialPort& usb_port = {}) {
  const std::string node = pty.substr(std::string("/dev/").size());  // "pts/N"
  const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb1" / usb_port.usb;
  const fs::path interface = usb / (usb_port.usb + ":1.0");
  const fs::path port = usb_port.bridge ? interface / usb_port.tty : interface;
  const fs::path tty = port / "tty" / usb_port.tty;
  fs::create_directories(root / "bus/usb/drivers" / usb_port.driver);
  fs::create_directories(root / "bus/usb-serial");
  fs::create_directories(root / "class/tty");
  write_text(usb / "uevent", "DEVTYPE=usb_device\n");
  write_text(usb / "idVendor", usb_port.vid + "\n");
  write_text(usb / "idProduct", usb_port.pid + "\n");
  write_text(usb / "manufacturer", "QinHeng Electronics\n");
  write_text(usb / "product", "USB Serial\n");
  fs::create_symlink("/sys/bus/usb", usb / "subsystem");
  write_text(interface / "uevent", "DEVTYPE=usb_interface\nDRIVER=" + usb_port.driver + "\n");
  write_text(interface / "bInterfaceNumber", "00\n");
  write_text(interface / "bInterfaceClass", usb_port.interface_class + "\n");
  fs::create_symlink("/sys/bus/usb", interface / "subsystem");
  fs::create_symlink("/sys/bus/usb/drivers/" + usb_port.driver, interface / "driver");
  if (usb_port.bridge) {
    write_text(port / "uevent", "");
    fs::create_symlink("/sys/bus/usb-serial", port / "subsystem");
  }
  write_text(tty / "uevent", "DEVNAME=" + node + "\n");
  fs::create_symlink("/sys/class/tty", tty / "subsystem");
  fs::create_symlink("/sys/" + fs::relative(tty, root).string(), root / "class/tty" / usb_port.tty);
  return root / "class/tty" / usb_port.tty;
}

// The adapter of make_sysfs is unplugged.
void remove_sysfs(const fs::path& root, const UsbSerialPort& usb_port) {
  fs::remove_all(root / "devices/pci0000:00/0000:00:14.0/usb1" / usb_port.usb);
  fs::remove(root / "class/tty" / usb_port.tty);
}

class ControllerBlackboxTest : public ::testing::Test {
 protected:
  fs::path config_dir() const { return dir_ / "config"; }
  fs::path log_dir() const { return dir_ / "logs"; }

  // The strip's plugin; `patch` is Lua inserted before the script returns its module `strip`.
  void install_test_plugin(const std::string& patch = "") {
    const fs::path source = fs::path(TEST_PLUGINS_DIR) / "serial_strip";
    const fs::path target = config_dir() / "plugins" / "serial_strip";
    fs::create_directories(target);
    fs::copy_file(source / "manifest.json", target / "manifest.json");
    std::string script = test_support::read_file(source / "init.lua");
    script.insert(script.rfind("return strip"), patch);
    test_support::write_file(target / "init.lua", script);
  }

  // Core over the strip's sysfs tree, connected; waits (at most 20 s) until discovery completed.
  // With `descriptor_limit_` set, Core may hold at most that many file descriptors.
  std::unique_ptr<CoreProcess> start_core(test_support::WsClient& client) {
    std::string script = "mount --bind \"$0\" /sys && export SYSTEMD_DEVICE_VERIFY_SYSFS=0 && exec \"$@\"";
    if (descriptor_limit_) script = fmt::format("ulimit -n {} && {}", *descriptor_limit_, script);
    auto core = std::make_unique<CoreProcess>(
        std::vector<std::string>{"--config-dir", config_dir().string(), "--log-dir", log_dir().string()},
        std::vector<std::string>{"unshare", "-rm", "sh", "-c", script, (dir_ / "sys").string()});
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    auto port = line ? parse_port_line(*line) : std::nullopt;
    EXPECT_TRUE(port) << line.value_or("");
    if (!port || !client.connect(*port).ok()) return nullptr;
    ws_port_ = *port;
    wait_for_discovery(client);
    return core;
  }

  // Core with the strip plugged in, connected, once it lists the strip as its one device.
  std::unique_ptr<CoreProcess> start_core_with_strip(const StripPeer& strip, test_support::WsClient& client) {
    make_sysfs(dir_ / "sys", strip.path());
    install_test_plugin();
    auto core = start_core(client);
    if (!core) return nullptr;
    const auto devices = call(client, "get_devices");
    if (devices.size() != 1u) {
      ADD_FAILURE() << "one device expected: " << devices.dump();
      return nullptr;
    }
    return core;
  }

  // A store effect of that id over `script`.
  void install_effect(const std::string& folder, const std::string& id, const std::string& script) {
    const fs::path dir = config_dir() / "plugins" / folder;
    fs::create_directories(dir);
    test_support::write_file(dir / "manifest.json", json{{"id", id},
                                                         {"version", "1.0.0"},
                                                         {"name", folder},
                                                         {"publisher", "Acme"},
                                                         {"type", "effect"},
                                                         {"language", "lua"},
                                                         {"entry", "init.lua"}}
                                                        .dump());
    test_support::write_file(dir / "init.lua", script);
  }

  // A store effect whose every tick writes a log line.
  void install_chatty_effect() {
    install_effect("chatty", "test.chatty", R"(local M = {}
local n = 0
function M.on_tick(t, buffer, w, h)
  n = n + 1
  print("tick " .. n .. " of an effect that talks a lot on standard error")
end
return M
)");
  }

  // Whether some record of core.log mentions `text`, within `timeout`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = test_support::kHangGuard) const {
    return log_mentions((log_dir() / "core.log").string(), text, timeout);
  }

  // Core over the strip with the store effect `id` (folder `folder`, entry `script`) selected,
  // once the effect logged `said`.
  std::unique_ptr<CoreProcess> start_with_effect(StripPeer& strip, test_support::WsClient& client,
                                                 const std::string& folder, const std::string& id,
                                                 const std::string& script, const std::string& said) {
    make_sysfs(dir_ / "sys", strip.path());
    install_test_plugin();
    install_effect(folder, id, script);
    auto core = start_core(client);
    if (!core) return nullptr;
    EXPECT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", id}}).is_null());
    EXPECT_TRUE(wait_for_log(said));
    return core;
  }

  // SIGTERM ends Core with status 0, without teardown since a thread was left behind (a shutdown
  // that waited for the stuck thread would never end); gives how long it took.
  std::chrono::milliseconds terminate_leaving_a_thread_behind(test_support::WsClient& client, CoreProcess& core) {
    client.close();
    const auto asked = std::chrono::steady_clock::now();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait_exit(), 0) << core.stderr_text();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(wait_for_log("[main] Ending the process without teardown", 0ms));
    return took;
  }

  // Sends a request and gives how long its reply took, or nothing when none came (within the hang
  // guard); events arriving meanwhile go to `events_`.
  std::optional<std::chrono::milliseconds> answer_time(test_support::WsClient& client, const std::string& method,
                                                       json params = json::object()) {
    EXPECT_TRUE(
        client.send_text(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump()));
    const auto sent = std::chrono::steady_clock::now();
    auto reply = client.read_reply(test_support::kHangGuard, &events_);
    if (!reply) return std::nullopt;
    EXPECT_FALSE(reply->contains("error")) << method << ": " << reply->dump();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  }

  // Starts core in a mount namespace where `sys` is /sys; its standard error goes to the file or
  // FIFO `stderr_path` when given (the launcher closes every other inherited descriptor).
  std::unique_ptr<CoreProcess> start_core(const std::optional<fs::path>& stderr_path = std::nullopt) {
    std::string script = "mount --bind \"$0\" /sys && export SYSTEMD_DEVICE_VERIFY_SYSFS=0 && exec \"$@\"";
    if (stderr_path) script += " 2>\"" + stderr_path->string() + "\"";
    return std::make_unique<CoreProcess>(
        std::vector<std::string>{"--config-dir", config_dir().string(), "--log-dir", log_dir().string()},
        std::vector<std::string>{"unshare", "-rm", "sh", "-c", script, (dir_ / "sys").string()});
  }

  void wait_for_discovery(test_support::WsClient& client) {
    EXPECT_TRUE(test_support::eventually(
        [&] { return call(client, "get_startup_status")["deviceDiscovery"]["state"] == "complete"; },
        test_support::kHangGuard, 50ms))
        << "device discovery did not complete";
  }

  // The result of one request; events arriving before it go to `events`.
  json call(test_support::WsClient& client, const std::string& method, json params = json::object()) {
    EXPECT_TRUE(
        client.send_text(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump()));
    auto message = client.read_reply(test_support::kHangGuard, &events_);
    if (!message) {
      ADD_FAILURE() << "no reply to " << method;
      return nullptr;
    }
    return message->contains("result") ? (*message)["result"] : *message;
  }

  // Whether "devices-changed" arrived since `events_` was cleared, reading on for at most the hang
  // guard (an event may follow the reply of the request that caused it).
  bool devices_changed_arrived(test_support::WsClient& client) {
    // Bounded by time, not by messages: the LED events of running devices come many a second.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::find(events_.begin(), events_.end(), "devices-changed") != events_.end()) return true;
      auto text = client.read_text(500ms);
      if (!text) continue;
      auto message = json::parse(*text);
      if (!message.contains("id")) events_.push_back(message["params"]["event"].get<std::string>());
    }
    return std::find(events_.begin(), events_.end(), "devices-changed") != events_.end();
  }

  // Asks Core to shut down over the control socket; it ends with status 0.
  void shut_down(test_support::WsClient& client, CoreProcess& core) {
    client.close();
    auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(core.wait_exit(), 0) << core.stderr_text();
  }

  // The error text of what call() gave; empty for a result.
  static std::string error_text(const json& reply) {
    if (!reply.is_object() || !reply.contains("error")) return "";
    return reply["error"].value("message", "");
  }

  // The strip's plugin also takes ports of the USB ids `vid`, `pid` (texts such as "0x1a86").
  void allow_strip_ids(const std::string& vid, const std::string& pid) {
    const fs::path manifest = config_dir() / "plugins" / "serial_strip" / "manifest.json";
    json parsed = json::parse(test_support::read_file(manifest));
    parsed["match"]["rules"].push_back({{"vid", vid}, {"pid", pid}});
    test_support::write_file(manifest, parsed.dump());
  }

  // A plugin folder in the store with its manifest (type `type`, version 1.0.0) and entry script.
  void install_store_plugin(const std::string& folder, const std::string& id, const std::string& type,
                            const std::string& script) {
    const fs::path dir = config_dir() / "plugins" / folder;
    fs::create_directories(dir);
    test_support::write_file(dir / "manifest.json", json{{"id", id},
                                                         {"version", "1.0.0"},
                                                         {"name", id},
                                                         {"publisher", "Acme"},
                                                         {"type", type},
                                                         {"language", "lua"},
                                                         {"entry", "init.lua"}}
                                                        .dump());
    test_support::write_file(dir / "init.lua", script);
  }

  // Whether the extension vendor.echo answers a page message with `text` (waiting at most 10 s
  // for the answer and the request's reply).
  bool echoes(test_support::WsClient& client, const std::string& text) {
    const int id = ++id_;
    EXPECT_TRUE(client.send_text(json{{"jsonrpc", "2.0"},
                                      {"id", id},
                                      {"method", "ext_page_send"},
                                      {"params", {{"extId", "vendor.echo"}, {"data", {{"text", text}}}}}}
                                     .dump()));
    bool answered = false;
    bool replied = false;
    const auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (!(answered && replied) && std::chrono::steady_clock::now() < until) {
      auto frame = client.read_text(1s);
      if (!frame) continue;
      auto message = json::parse(*frame);
      if (message.value("id", 0) == id) replied = true;
      if (message.value("method", "") != "event") continue;
      const auto& params = message["params"];
      answered |= params["event"] == "ext-page-message:vendor.echo" && params["data"] == json{{"echo", text}};
    }
    return answered && replied;
  }

  test_support::TempDir dir_;
  std::vector<std::string> events_;
  int id_ = 0;
  uint16_t ws_port_ = 0;                 // of the Core that start_core(client) started last
  std::optional<int> descriptor_limit_;  // set: start_core(client) starts Core with this many descriptors at most
};

TEST_F(ControllerBlackboxTest, SerialStripFromStartUpToUnplug) {
  StripPeer strip(kLeds);
  const fs::path link = make_sysfs(dir_ / "sys", strip.path());
  install_test_plugin();

  test_support::WsClient client;
  auto started = start_core(client);
  ASSERT_TRUE(started);
  CoreProcess& core = *started;

  // Found at start-up, and its default effect lights it at once (solid white by default).
  auto devices = call(client, "get_devices");
  ASSERT_EQ(devices.size(), 1u) << devices.dump() << test_support::read_file(log_dir() / "core.log");
  EXPECT_EQ(devices[0]["port"], strip.path());
  EXPECT_NE(devices[0].dump().find("test.serial_strip"), std::string::npos) << devices[0].dump();
  const std::vector<uint8_t> white(kLeds * 3, 0xFF);
  EXPECT_TRUE(strip.wait_for([&](const StripPeer::Seen& s) { return !s.frames.empty() && s.frames.back() == white; }));
  EXPECT_EQ(strip.seen().probes, 1);

  ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "core.solid_color"}}).is_null());
  ASSERT_TRUE(
      call(client, "update_effect_params", {{"port", strip.path()}, {"params", {{"color", "#FF8000"}}}}).is_null());
  std::vector<uint8_t> orange;
  for (int i = 0; i < kLeds; ++i) orange.insert(orange.end(), {0xFF, 0x80, 0x00});
  EXPECT_TRUE(strip.wait_for([&](const StripPeer::Seen& s) { return !s.frames.empty() && s.frames.back() == orange; }));

  // A manual scan rebuilds the serial controller: goodbye, a new probe, and always an event.
  events_.clear();
  EXPECT_TRUE(call(client, "scan_devices").is_null());
  EXPECT_TRUE(strip.wait_for([](const StripPeer::Seen& s) { return s.goodbyes == 1 && s.probes == 2; }));
  EXPECT_TRUE(devices_changed_arrived(client));
  EXPECT_EQ(call(client, "get_devices").size(), 1u);

  events_.clear();
  EXPECT_TRUE(call(client, "scan_devices").is_null());
  EXPECT_TRUE(devices_changed_arrived(client)) << "also when the scan changed nothing";

  // Unplugged: the device goes.
  fs::remove(link);
  EXPECT_TRUE(call(client, "scan_devices").is_null());
  EXPECT_EQ(call(client, "get_devices"), json::array());

  shut_down(client, core);
}

std::vector<uint8_t> solid(uint16_t leds, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> colours;
  for (int i = 0; i < leds; ++i) colours.insert(colours.end(), {r, g, b});
  return colours;
}

TEST_F(ControllerBlackboxTest, SlowPortShowsAColourChangeWithinTwoFrames) {
  // 100 LEDs behind a port that carries 11,520 bytes a second (115,200 baud): 304 bytes a frame,
  // about 38 frames a second where Core renders 60.
  constexpr uint16_t kStripLeds = 100;
  StripPeer strip(kStripLeds, 11'520);
  make_sysfs(dir_ / "sys", strip.path());
  install_test_plugin();
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "core.solid_color"}}).is_null());
  ASSERT_TRUE(strip.wait_for([](const StripPeer::Seen& s) { return s.frames.size() > 20; }));

  for (int change = 0; change < 8; ++change) {
    const uint8_t level = static_cast<uint8_t>(40 + change * 20);
    const auto colour = solid(kStripLeds, level, 0, 0);
    const json params{{"color", fmt::format("#{:02X}0000", level)}};
    ASSERT_TRUE(call(client, "update_effect_params", {{"port", strip.path()}, {"params", params}}).is_null());
    const size_t before = strip.seen().frames.size();
    ASSERT_TRUE(strip.wait_for([&](const StripPeer::Seen& s) {
      return std::find(s.frames.begin() + static_cast<long>(before), s.frames.end(), colour) != s.frames.end();
    })) << "change "
        << change << " never arrived";
    auto seen = strip.seen();
    const auto first = std::find(seen.frames.begin() + static_cast<long>(before), seen.frames.end(), colour);
    // The frame on the wire when the change was made, and at most one queued behind it.
    EXPECT_LE(first - (seen.frames.begin() + static_cast<long>(before)), 2) << "change " << change;
  }
  shut_down(client, *core);
}

TEST_F(ControllerBlackboxTest, HungUpPortIsHandledAsUnplugged) {
  StripPeer strip(kLeds);
  test_support::WsClient client;
  auto core = start_core_with_strip(strip, client);
  ASSERT_TRUE(core);
  ASSERT_TRUE(strip.wait_for([](const StripPeer::Seen& s) { return !s.frames.empty(); }));

  events_.clear();
  strip.hang_up();
  EXPECT_TRUE(devices_changed_arrived(client));
  EXPECT_EQ(call(client, "get_devices"), json::array());
  shut_down(client, *core);
}

// Standard error on a pipe that nobody reads (a launcher that stopped draining it, a terminal
// paused with Ctrl+S) while an effect logs on every frame: requests, rescans included, still answer.
// CORE_TEST_UNREAD_STDERR_SECONDS sets how long the requests go on at least (3 s by default).
TEST_F(ControllerBlackboxTest, AStandardErrorNobodyReadsHoldsUpNoRequest) {
  StripPeer strip(kLeds);
  make_sysfs(dir_ / "sys", strip.path());
  install_test_plugin();
  install_chatty_effect();
  // A FIFO whose reading end stays open and is never read: Core's standard error fills it and
  // then blocks.
  const fs::path fifo = dir_ / "unread-stderr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int unread = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(unread, 0);
  ::fcntl(unread, F_SETPIPE_SZ, 4096);  // full after a dozen lines
  auto started = start_core(fifo);
  CoreProcess& core = *started;
  auto line = core.read_stdout_line();
  ASSERT_TRUE(line);
  auto port = parse_port_line(*line);
  ASSERT_TRUE(port) << *line;
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(*port).ok());
  wait_for_discovery(client);
  ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "test.chatty"}}).is_null());

  // One request at a time while the effect fills the pipe. A write to the full pipe would hold a
  // request up for good, which the hang guard turns into a failure.
  auto answers_promptly = [&](const std::string& method, json params = json::object()) {
    EXPECT_TRUE(
        client.send_text(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump()));
    auto reply = client.read_reply(test_support::kHangGuard, &events_);
    EXPECT_TRUE(reply) << method << " did not answer";
    return reply ? *reply : json();
  };
  const char* configured = std::getenv("CORE_TEST_UNREAD_STDERR_SECONDS");
  const auto soak = std::chrono::seconds(configured ? std::atoi(configured) : 3);
  // The requests go on for the soak and until the effect has logged far more than the pipe holds
  // (a slow machine ticks less often).
  auto ticks_logged = [&] {
    const auto log = read_log((log_dir() / "core.log").string());
    return std::count_if(log.begin(), log.end(), [](const json& record) {
      return record.dump().find("of an effect that talks a lot") != std::string::npos;
    });
  };
  const auto until = std::chrono::steady_clock::now() + soak;
  const auto give_up = until + test_support::kHangGuard;
  while ((std::chrono::steady_clock::now() < until || ticks_logged() <= 60) &&
         std::chrono::steady_clock::now() < give_up && !HasFailure()) {
    auto devices = answers_promptly("get_devices");
    ASSERT_EQ(devices["result"].size(), 1u) << devices.dump();
    answers_promptly("update_effect_params", {{"port", strip.path()}, {"params", json::object()}});
    std::this_thread::sleep_for(50ms);
  }

  // A rescan joins the runner of the talking effect and builds the controller anew.
  EXPECT_TRUE(call(client, "scan_devices").is_null());
  EXPECT_TRUE(strip.wait_for([](const StripPeer::Seen& s) { return s.goodbyes == 1 && s.probes == 2; }));
  answers_promptly("get_devices");

  client.close();
  auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core.wait_exit(), 0);
  ::close(unread);

  // Core.log has every tick the effect logged while standard error was full: each effect
  // instance counts from 1 without a gap.
  const std::regex tick("tick ([0-9]+) of an effect that talks a lot");
  uint64_t ticks = 0;
  uint64_t last = 0;
  for (const auto& record : read_log((log_dir() / "core.log").string())) {
    const std::string text = record.dump();
    std::smatch found;
    if (!std::regex_search(text, found, tick)) continue;
    const uint64_t n = std::stoull(found[1].str());
    EXPECT_TRUE(n == last + 1 || n == 1) << "tick " << n << " after " << last;
    last = n;
    ++ticks;
  }
  EXPECT_GT(ticks, 60u) << "the effect ran long enough to fill the pipe many times over";
}

// A controller plugin whose on_tick never returns: each call is stopped at the time limit, device
// records answer at once meanwhile, and Core still shuts down on SIGTERM.
TEST_F(ControllerBlackboxTest, AnEndlessOnTickNeitherStallsRequestsNorShutdown) {
  StripPeer strip(kLeds);
  make_sysfs(dir_ / "sys", strip.path());
  install_test_plugin("function strip.on_tick() while true do end end\n");
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);

  // The default effect keeps the runner calling on_tick, each call spinning for a second: the
  // requests go on until one was stopped (or the hang guard is up).
  const std::string stopped_line = "[plugins] Controller plugin hook did not return in time and was stopped";
  const auto start = std::chrono::steady_clock::now();
  std::vector<json> log;
  std::optional<size_t> stopped;
  std::vector<std::chrono::nanoseconds> took;
  while (!stopped && std::chrono::steady_clock::now() - start < test_support::kHangGuard) {
    const auto sent = std::chrono::steady_clock::now();
    auto devices = call(client, "get_devices");
    took.push_back(std::chrono::steady_clock::now() - sent);
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    std::this_thread::sleep_for(20ms);
    log = read_log((log_dir() / "core.log").string());
    stopped = find_message(log, stopped_line);
  }
  ASSERT_TRUE(stopped) << test_support::read_file(log_dir() / "core.log");
  // How long the answers took is only shown: that records do not wait for a hook is what the test
  // of a hook stuck for good checks, where waiting would never end.
  std::sort(took.begin(), took.end());
  std::cout << "[ figures  ] get_devices while on_tick spins: median "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took[took.size() / 2]).count() << " ms, longest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took.back()).count() << " ms" << std::endl;
  EXPECT_EQ(log[*stopped]["kv"]["hook"], "on_tick") << log[*stopped].dump();
  EXPECT_EQ(call(client, "get_startup_status")["deviceDiscovery"]["state"], "complete");

  client.close();
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

// An effect stuck in one C call (a pattern search that backtracks for hours): the stop of its
// runner gives the thread up after its grace, so a rescan and a plugin refresh still answer, and
// SIGTERM ends Core without the Lua teardown of the state the thread still runs in.
TEST_F(ControllerBlackboxTest, AnEffectStuckInOneCallHoldsUpNeitherRequestsNorShutdown) {
  StripPeer strip(kLeds);
  test_support::WsClient client;
  auto core = start_with_effect(strip, client, "stuck", "test.stuck", R"(local M = {}
function M.on_tick()
  print("searching")
  string.find(string.rep("a", 400), ".-.-.-.-b")
end
return M
)",
                                "searching");
  ASSERT_TRUE(core && !HasFailure());

  auto scanned = answer_time(client, "scan_devices");
  ASSERT_TRUE(scanned) << "scan_devices did not answer";
  // The thread given up on let go of the strip: the rescan found it again.
  EXPECT_EQ(call(client, "get_devices").size(), 1u);
  auto refreshed = answer_time(client, "refresh_plugins");
  ASSERT_TRUE(refreshed) << "refresh_plugins did not answer";
  EXPECT_TRUE(wait_for_log("[runner] Device runner did not stop in time; its thread is left behind"));

  const auto took = terminate_leaving_a_thread_behind(client, *core);
  std::cout << "[ figures  ] scan_devices " << scanned->count() << " ms, refresh_plugins " << refreshed->count()
            << " ms, SIGTERM to exit " << took.count() << " ms with a stuck effect" << std::endl;
}

// An effect opens files until none is left, so the control socket cannot accept: its server
// stays, and once the effect lets its files go a ping is answered again. Out of descriptors
// Core keeps running; the connection waits.
TEST_F(ControllerBlackboxTest, TheControlSocketAnswersAgainOnceDescriptorsReturn) {
  StripPeer strip(kLeds);
  test_support::WsClient client;
  descriptor_limit_ = 256;
  const fs::path release = dir_ / "release";
  auto core = start_with_effect(strip, client, "hoarder", "test.hoarder",
                                fmt::format(R"(local M = {{}}
local held
function M.on_tick()
  if held == nil then
    held = {{}}
    while true do
      local file = io.open("/dev/null", "r")
      if not file then break end
      held[#held + 1] = file
    end
    print("holds " .. #held .. " files")
  elseif #held > 0 and os.remove("{}") then
    for _, file in ipairs(held) do file:close() end
    held = {{}}
    print("let its files go")
  end
end
return M
)",
                                            release.string()),
                                "holds");
  ASSERT_TRUE(core && !HasFailure());

  // The connection waits in the listener's queue: no descriptor to accept it with.
  auto exhausted = runtime::control::ping(1000ms);
  EXPECT_FALSE(exhausted) << "answered on port " << *exhausted;
  EXPECT_TRUE(wait_for_log("[control] Accept error: Too many open files"));
  EXPECT_FALSE(core->wait_exit(0ms)) << "Core ended out of descriptors:\n" << core->stderr_text();

  test_support::write_file(release, "");
  ASSERT_TRUE(wait_for_log("let its files go"));
  auto answered = runtime::control::send_request(runtime::control::ControlCommand::Ping, test_support::kHangGuard);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(answered->ok);
  EXPECT_EQ(answered->ws_port, ws_port_);
  EXPECT_FALSE(wait_for_log("[control] server stopped", 0ms));
  shut_down(client, *core);
}

// Effects whose code never returns where the time limit used to miss it: on_tick in pcalls that
// each loop on, 120,000 calls deep (the hook walked the whole stack at every instruction), and a
// finalizer that loops (run by the garbage collector, outside the hook). Each tick is cut at its
// limit, choosing another effect lights the strip again, deleting the effects is answered, their
// runners end, and SIGTERM ends Core.
TEST_F(ControllerBlackboxTest, DeepRecursionAndLoopingFinalizersInAnEffectEndAtItsTimeLimit) {
  StripPeer strip(kLeds);
  test_support::WsClient client;
  install_effect("looping_gc", "test.looping_gc", R"(local M = {}
function M.on_tick()
  print("collecting")
  setmetatable({}, { __gc = function() while true do end end })
  collectgarbage()
end
return M
)");
  auto core = start_with_effect(strip, client, "deep", "test.deep", std::string(kDeepLoopingRecursion) + R"(local M = {}
function M.on_tick() deep(120000) end
return M
)",
                                "deep at the bottom");
  ASSERT_TRUE(core && !HasFailure());
  EXPECT_TRUE(wait_for_log("time limit exceeded")) << "the tick was not cut";

  // Each effect is left for solid colour: the strip shows it.
  auto show = [&](const char* colour, const std::vector<uint8_t>& frame) {
    ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "core.solid_color"}}).is_null());
    ASSERT_TRUE(
        call(client, "update_effect_params", {{"port", strip.path()}, {"params", {{"color", colour}}}}).is_null());
    EXPECT_TRUE(strip.wait_for([&](const StripPeer::Seen& s) { return !s.frames.empty() && s.frames.back() == frame; }))
        << "the strip stayed frozen";
  };
  show("#00FF00", solid(kLeds, 0x00, 0xFF, 0x00));
  ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "test.looping_gc"}}).is_null());
  EXPECT_TRUE(wait_for_log("collecting"));
  show("#0000FF", solid(kLeds, 0x00, 0x00, 0xFF));
  for (const char* id : {"test.deep", "test.looping_gc"}) {
    EXPECT_TRUE(call(client, "delete_plugin", {{"pluginId", id}}).is_null()) << id;
  }
  // A runner that outlasts its stop grace (a tick cut at its limit, then the close) is left
  // behind, but it ends all the same.
  EXPECT_TRUE(threads_become(core->pid(), "frame-", 1)) << "a runner of the effects goes on";

  client.close();
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

// A controller plugin whose on_tick is stuck in one C call holds its controller's lock, and the
// controller its port, for good: device records still answer. Once the call has outlasted its
// limit and grace, its thread is given up and one warning names plugin, hook and port, and one
// that the version is held says the port stays held; the device record says "stuck" and stays
// listed through a rescan, which does not wait for the port. Switching the plugin off takes its
// device away as for any plugin switched off; from then on every scan that meets the held port
// (switching the plugin off and on, a rescan, installing the same or another version) says once
// that it stays held. SIGTERM ends Core.
TEST_F(ControllerBlackboxTest, AControllerHookStuckInOneCallHoldsUpNeitherRequestsNorShutdown) {
  StripPeer strip(kLeds);
  make_sysfs(dir_ / "sys", strip.path());
  const std::string stuck_tick = R"(function strip.on_tick()
  print("searching")
  string.find(string.rep("a", 400), ".-.-.-.-b")
end
)";
  install_test_plugin(stuck_tick);
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  ASSERT_TRUE(wait_for_log("searching"));
  // The hook never returns: a request that waited for it would never be answered.
  EXPECT_TRUE(answer_time(client, "get_devices")) << "get_devices waited for the hook";

  // on_tick's limit (1 s) and the grace (2 s), and the periodic check once a second.
  const std::string given_up =
      "[runner] Controller plugin hook does not return; its thread is left behind and the port stays held until "
      "Core restarts";
  ASSERT_TRUE(wait_for_log(given_up)) << "the stuck hook was never given up";
  // Logged a moment after the give-up, by the thread that gave the hook up.
  const std::string hold =
      "[plugins] Plugin is stuck in a call that does not return; it is not started again until Core restarts or "
      "another version of it is installed; its port stays held until Core restarts";
  EXPECT_TRUE(wait_for_log(hold)) << "the hold was not logged, or not as one of a port";
  const auto log = read_log((log_dir() / "core.log").string());
  const auto line = find_message(log, given_up);
  ASSERT_TRUE(line);
  EXPECT_EQ(log[*line]["level"], "WARN") << log[*line].dump();
  EXPECT_EQ(log[*line]["kv"]["hook"], "on_tick") << log[*line].dump();
  EXPECT_EQ(log[*line]["kv"]["port"], strip.path()) << log[*line].dump();
  EXPECT_FALSE(log[*line]["kv"].value("plugin", "").empty()) << log[*line].dump();
  EXPECT_FALSE(find_message(log, given_up, *line + 1)) << "said more than once";
  const auto held = find_message(log, hold);
  ASSERT_TRUE(held) << "the hold was not logged, or not as one of a port";
  EXPECT_EQ(log[*held]["level"], "WARN") << log[*held].dump();
  EXPECT_EQ(log[*held]["kv"]["plugin"], "test.serial_strip") << log[*held].dump();
  EXPECT_EQ(log[*held]["kv"]["version"], "1.0.0") << log[*held].dump();
  EXPECT_EQ(log[*held]["kv"]["hook"], "on_tick") << log[*held].dump();
  EXPECT_EQ(log[*held]["kv"]["port"], strip.path()) << log[*held].dump();
  EXPECT_FALSE(find_message(log, hold, *held + 1)) << "said more than once";

  auto state_of_the_strip = [&] {
    const auto devices = call(client, "get_devices");
    return devices.size() == 1u ? devices[0].value("state", "<none>") : devices.dump();
  };
  EXPECT_EQ(state_of_the_strip(), "stuck");
  const auto scanned = answer_time(client, "scan_devices");
  EXPECT_TRUE(scanned) << "scan_devices did not answer";
  EXPECT_EQ(state_of_the_strip(), "stuck") << "the rescan let the device go";

  const std::string refused =
      "[inventory] Port is held by a plugin call that does not return; it stays held until Core restarts";
  auto refusals = [&] {
    size_t count = 0;
    for (const auto& record : read_log((log_dir() / "core.log").string())) {
      if (record.value("message", "") != refused) continue;
      EXPECT_EQ(record["level"], "WARN") << record.dump();
      EXPECT_EQ(record["kv"]["port"], strip.path()) << record.dump();
      EXPECT_EQ(record["kv"]["plugin"], "test.serial_strip") << record.dump();
      ++count;
    }
    return count;
  };
  auto install = [&](const std::string& version) {
    const fs::path source = fs::path(TEST_PLUGINS_DIR) / "serial_strip";
    json manifest = json::parse(test_support::read_file(source / "manifest.json"));
    manifest["version"] = version;
    std::string script = test_support::read_file(source / "init.lua");
    script.insert(script.rfind("return strip"), stuck_tick);
    const std::string package =
        test_support::make_zip({{"serial_strip/manifest.json", manifest.dump()}, {"serial_strip/init.lua", script}});
    auto session = call(client, "import_plugin_package",
                        {{"fileName", "strip.corplugin"}, {"data", common::base64::encode(package)}});
    EXPECT_TRUE(session.contains("sessionId")) << session.dump();
    return call(client, "install_plugins", {{"sessionId", session["sessionId"]}, {"pluginIds", {"test.serial_strip"}}});
  };
  auto switch_plugin = [&](bool on) {
    return call(client, "set_controller_plugins_enabled", {{"pluginIds", {"test.serial_strip"}}, {"enabled", on}});
  };
  struct Step {
    const char* name;
    std::function<json()> run;
  };
  const Step steps[] = {
      {"switched off", [&] { return switch_plugin(false); }},
      {"switched on", [&] { return switch_plugin(true); }},
      {"rescanned", [&] { return call(client, "scan_devices"); }},
      {"the same version installed", [&] { return install("1.0.0"); }},
      {"another version installed", [&] { return install("1.1.0"); }},
  };
  size_t expected = refusals();
  EXPECT_EQ(expected, 0u);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto result = step.run();
    EXPECT_EQ(error_text(result), "") << result.dump();
    ++expected;
    EXPECT_TRUE(test_support::eventually([&] { return refusals() >= expected; })) << "the held port was not named";
    EXPECT_EQ(call(client, "get_devices"), json::array());
  }
  const auto took = terminate_leaving_a_thread_behind(client, *core);
  EXPECT_EQ(refusals(), expected) << "a scan said more than once that the port is held";
  std::cout << "[ figures  ] scan_devices " << (scanned ? scanned->count() : -1) << " ms, SIGTERM to exit "
            << took.count() << " ms with on_tick stuck" << std::endl;
}

// A strip switched again and again to an effect stuck in one C call: the runner stuck in it is
// given up once, and that version of the effect is not started again until Core restarts, so Core
// keeps one thread stuck in it however often it is chosen, and the log says so once. The strip
// follows every other choice.
TEST_F(ControllerBlackboxTest, AStuckEffectChosenAgainAndAgainLeavesOneThreadBehind) {
  StripPeer strip(kLeds);
  test_support::WsClient client;
  auto core = start_with_effect(strip, client, "stuck", "test.stuck", R"(local M = {}
function M.on_tick()
  print("searching the text")
  string.find(string.rep("a", 400), ".-.-.-.-b")
end
return M
)",
                                "searching the text");
  ASSERT_TRUE(core && !HasFailure());
  auto searches = [&] {
    const auto log = read_log((log_dir() / "core.log").string());
    return std::count_if(log.begin(), log.end(), [](const json& record) {
      return record.dump().find("searching the text") != std::string::npos;
    });
  };
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> colours = {
      {"#00FF00", solid(kLeds, 0x00, 0xFF, 0x00)}, {"#0000FF", solid(kLeds, 0x00, 0x00, 0xFF)}};
  for (const auto& [colour, frame] : colours) {
    SCOPED_TRACE(colour);
    ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "core.solid_color"}}).is_null());
    ASSERT_TRUE(
        call(client, "update_effect_params", {{"port", strip.path()}, {"params", {{"color", colour}}}}).is_null());
    EXPECT_TRUE(strip.wait_for([&](const StripPeer::Seen& s) { return !s.frames.empty() && s.frames.back() == frame; }))
        << "the strip stayed frozen";
    const auto before = searches();
    ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "test.stuck"}}).is_null());
    // A start of the effect would show within a few frames.
    test_support::eventually([&] { return searches() > before; }, 300ms);
  }
  EXPECT_TRUE(threads_become(core->pid(), "frame-", 2)) << "not one runner stuck and one driving the strip";
  const size_t runners = threads_named(core->pid(), "frame-");
  const size_t threads = thread_names(core->pid()).size();
  const double cores = cores_busy(core->pid(), 1s);
  std::cout << "[ figures  ] after choosing a stuck effect " << colours.size() + 1 << " times: " << threads
            << " threads, " << runners << " frame runners, " << cores << " cores busy" << std::endl;
  EXPECT_EQ(searches(), 1) << "the effect was started again";
  const std::string held =
      "[plugins] Plugin is stuck in a call that does not return; it is not started again until Core restarts or "
      "another version of it is installed";
  EXPECT_TRUE(wait_for_log(held));
  const auto log = read_log((log_dir() / "core.log").string());
  const auto line = find_message(log, held);
  ASSERT_TRUE(line) << "the hold was not logged";
  EXPECT_EQ(log[*line]["level"], "WARN") << log[*line].dump();
  EXPECT_EQ(log[*line]["kv"]["plugin"], "test.stuck") << log[*line].dump();
  EXPECT_EQ(log[*line]["kv"]["version"], "1.0.0") << log[*line].dump();
  EXPECT_EQ(log[*line]["kv"]["hook"], "on_tick") << log[*line].dump();
  EXPECT_FALSE(find_message(log, held, *line + 1)) << "said more than once";
  terminate_leaving_a_thread_behind(client, *core);
}

// An effect that takes nearly every descriptor Core may open: choosing another effect that needs
// descriptors of its own releases them all, although the other one cannot load at first for want
// of them. The other effect then starts, and the log says once why it could not.
TEST_F(ControllerBlackboxTest, LeavingAnEffectReleasesTheDescriptorsItTook) {
  StripPeer strip(kLeds);
  descriptor_limit_ = 256;
  install_effect("needy", "test.needy", R"(local M = {}
local files = {}
function M.on_init()
  for i = 1, 40 do
    files[i] = assert(io.open("/dev/null"))
  end
end
function M.on_tick(t, buffer)
  for i = 1, buffer:len() do buffer:set(i, 0, 255, 0) end
end
return M
)");
  test_support::WsClient client;
  auto core = start_with_effect(strip, client, "hog", "test.hog", R"(local M = {}
local files = {}
function M.on_init()
  while true do
    local file = io.open("/dev/null")
    if not file then break end
    files[#files + 1] = file
  end
  -- A few left for Core's own work; far fewer than the next effect needs.
  for _ = 1, 8 do
    table.remove(files):close()
  end
  print("holding " .. #files .. " files")
end
function M.on_tick() end
return M
)",
                                "holding");
  ASSERT_TRUE(core && !HasFailure());
  const size_t before = open_descriptors(core->pid());

  ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "test.needy"}}).is_null());
  const auto green = solid(kLeds, 0x00, 0xFF, 0x00);
  EXPECT_TRUE(strip.wait_for([&](const StripPeer::Seen& s) { return !s.frames.empty() && s.frames.back() == green; }))
      << "the strip stayed on the effect that took the descriptors";
  const size_t after = open_descriptors(core->pid());
  std::cout << "[ figures  ] descriptors of Core under a limit of 256: " << before << " while the effect held them, "
            << after << " after leaving it for one that holds 40" << std::endl;
  EXPECT_LT(after, before / 2) << "the effect left still holds its descriptors";

  EXPECT_TRUE(wait_for_log("[runner] Failed to create segment runtime"));
  const auto log = read_log((log_dir() / "core.log").string());
  std::vector<json> failed;
  for (const auto& record : log) {
    if (record.value("message", "") == "[runner] Failed to create segment runtime") failed.push_back(record);
  }
  ASSERT_EQ(failed.size(), 1u) << test_support::read_file(log_dir() / "core.log");
  std::cout << "[ figures  ] " << failed[0].dump() << std::endl;
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["kv"]["port"], strip.path());
  EXPECT_NE(failed[0]["kv"].value("err", "").find("Too many open files"), std::string::npos) << failed[0].dump();
  shut_down(client, *core);
}

// One strip split into two segments: the first on rainbow wave, the second on an effect that
// cannot be made, which leaves a line in a file each time it is loaded. It is loaded again after
// waits that grow, not on every frame; the first segment keeps being drawn meanwhile.
struct FailingLoadCase {
  const char* name;
  const char* script;  // after the line that counts the load
};

void PrintTo(const FailingLoadCase& c, std::ostream* os) { *os << c.name; }

class FailingEffectBlackboxTest : public ControllerBlackboxTest,
                                  public ::testing::WithParamInterface<FailingLoadCase> {};

TEST_P(FailingEffectBlackboxTest, IsLoadedAgainOnlyAfterAWait) {
  StripPeer strip(kLeds);
  make_sysfs(dir_ / "sys", strip.path());
  install_test_plugin(R"(function strip.on_init()
  device:set_device_type("led_strip")
  device:add_output({ id = "strip", name = "Strip", size = leds, default_effect = "core.solid_color",
                      capabilities = { editable = true, min_total_leds = leds, max_total_leds = leds } })
end
)");
  const fs::path loads_file = dir_ / "loads";
  install_effect(
      "failing", "test.failing",
      fmt::format("local loads = assert(io.open(\"{}\", \"a\"))\nloads:write(\"load\\n\")\nloads:close()\n{}",
                  loads_file.string(), GetParam().script));
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  const std::string port = strip.path();
  ASSERT_TRUE(call(client, "set_output_segments",
                   {{"port", port},
                    {"outputId", "strip"},
                    {"segments",
                     {{{"id", "a"}, {"name", "A"}, {"segment_type", "Linear"}, {"leds_count", kLeds / 2}},
                      {{"id", "b"}, {"name", "B"}, {"segment_type", "Linear"}, {"leds_count", kLeds / 2}}}}})
                  .is_null());
  for (const char* segment : {"a", "b"}) {
    ASSERT_TRUE(call(client, "set_scope_effect",
                     {{"port", port}, {"outputId", "strip"}, {"segmentId", segment}, {"effectId", "core.rainbow_wave"}})
                    .is_null());
  }
  auto loads = [&] {
    const std::string text = fs::exists(loads_file) ? test_support::read_file(loads_file) : "";
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(call(client, "set_scope_effect",
                   {{"port", port}, {"outputId", "strip"}, {"segmentId", "b"}, {"effectId", "test.failing"}})
                  .is_null());
  ASSERT_TRUE(test_support::eventually([&] { return loads() > 0; }, test_support::kHangGuard, 10ms))
      << "the effect was never loaded";

  const size_t loads_before = loads();
  const size_t frames_before = strip.seen().frames.size();
  const auto from = std::chrono::steady_clock::now();
  const double cores = cores_busy(core->pid(), 3s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const auto seen = strip.seen();
  const size_t loaded = loads() - loads_before;
  std::cout << "[ figures  ] " << GetParam().name << ": "
            << static_cast<double>(seen.frames.size() - frames_before) / seconds << " frames/s, " << cores * 100
            << " % of a core, " << static_cast<double>(loaded) / seconds << " loads/s" << std::endl;
  // The waits grow from a second: three seconds hold at most the loads at about 1 s and 3 s and
  // the one right after the switch, however slow the machine.
  EXPECT_LE(loaded, 3u) << "loaded again and again";
  ASSERT_FALSE(seen.frames.empty());
  const auto& last = seen.frames.back();
  EXPECT_TRUE(std::any_of(last.begin(), last.begin() + kLeds / 2 * 3, [](uint8_t c) { return c != 0; }))
      << "the first segment went dark";
  EXPECT_TRUE(std::all_of(last.begin() + kLeds / 2 * 3, last.end(), [](uint8_t c) { return c == 0; }))
      << "the segment that cannot be made shows something";

  EXPECT_TRUE(wait_for_log("[runner] Failed to create segment runtime"));
  const auto log = read_log((log_dir() / "core.log").string());
  const auto reported = std::count_if(log.begin(), log.end(), [](const json& record) {
    return record.value("message", "") == "[runner] Failed to create segment runtime";
  });
  EXPECT_EQ(reported, 1) << "one cause, one warning";
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(Scripts, FailingEffectBlackboxTest,
                         ::testing::Values(FailingLoadCase{"fails as it loads", "error(\"x\")\n"},
                                           FailingLoadCase{"on_init works 150 ms, then fails", R"(local M = {}
function M.on_init()
  local busy_until = os.clock() + 0.15
  while os.clock() < busy_until do end
  error("x")
end
function M.on_tick() end
return M
)"}),
                         [](const ::testing::TestParamInfo<FailingLoadCase>& info) {
                           return info.index == 0 ? "FailsAsItLoads" : "SlowInitThenFails";
                         });

// Settings changed while the disk is full are acknowledged and stay in force; their files get
// them once there is room again, at the latest when Core shuts down. The log tells once that
// each save is pending and once that it landed.
TEST_F(ControllerBlackboxTest, SettingsChangedOnAFullDiskReachTheirFilesOnceThereIsRoom) {
  SmallDisk disk;
  if (auto error = disk.mount(config_dir(), 4 << 20); !error.empty()) {
    GTEST_SKIP() << "no private mount namespace for a small disk: " << error;
  }
  StripPeer strip(kLeds);
  test_support::WsClient client;
  auto core = start_core_with_strip(strip, client);
  ASSERT_TRUE(core);
  const std::string device_id = call(client, "get_devices")[0].value("id", "");

  disk.fill();
  EXPECT_TRUE(call(client, "set_brightness", {{"port", strip.path()}, {"brightness", 40}}).is_null());
  EXPECT_TRUE(call(client, "set_device_nickname", {{"port", strip.path()}, {"nickname", "Desk"}}).is_null());
  EXPECT_TRUE(call(client, "set_capture_fps", {{"fps", 12}}).is_null());
  EXPECT_TRUE(
      call(client, "set_effect_plugins_enabled", {{"pluginIds", {"acme.quiet"}}, {"enabled", false}}).is_null());
  EXPECT_EQ(call(client, "get_devices")[0]["nickname"], "Desk");
  EXPECT_EQ(call(client, "get_capture_fps"), 12);

  disk.make_room();
  shut_down(client, *core);
  const auto log = read_log((log_dir() / "core.log").string());
  const auto failed = find_message(log, "[devices] Failed to save device config");
  ASSERT_TRUE(failed) << test_support::read_file(log_dir() / "core.log");
  EXPECT_NE(log[*failed]["kv"].value("err", "").find("No space left on device"), std::string::npos)
      << log[*failed].dump();

  // A settings file's record; an empty one when the file is missing or holds no record.
  auto record_of = [](const fs::path& path) {
    auto parsed = json::parse(test_support::read_file(path), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  };
  std::vector<fs::path> device_files;
  for (const auto& entry : fs::directory_iterator(config_dir() / "devices")) {
    if (entry.path().extension() == ".json") device_files.push_back(entry.path());
  }
  ASSERT_EQ(device_files.size(), 1u);
  const auto device = record_of(device_files[0]);
  EXPECT_EQ(device.value("/device/nickname"_json_pointer, ""), "Desk") << device.dump();
  // The strip's one output stands for the device.
  EXPECT_EQ(device.value("/effects/outputs/0/brightness"_json_pointer, 0), 40) << device.dump();
  const auto core_json = record_of(config_dir() / "core.json");
  EXPECT_EQ(core_json.value("/screenCapture/fps"_json_pointer, 0), 12) << core_json.dump();
  const auto plugins_json = record_of(config_dir() / "plugins.json");
  EXPECT_EQ(plugins_json.value("effectPlugins", json()), (json{{"acme.quiet", false}})) << plugins_json.dump();

  // One pending and one landed line for each of the three files, however often they were tried.
  auto saves_with = [&](const std::string& message) {
    std::vector<std::string> saves;
    for (const auto& record : log) {
      if (record.value("message", "") == message) saves.push_back(record["kv"].value("save", ""));
    }
    std::sort(saves.begin(), saves.end());
    return saves;
  };
  const std::vector<std::string> files{"core.json", "devices:" + device_id, "plugins.json:effect"};
  EXPECT_EQ(saves_with("[config] Save failed; it is written again until it succeeds"), files);
  EXPECT_EQ(saves_with("[config] Pending save written"), files);
}

// A change made while the disk is full and still unsaved when Core shuts down is lost: the log says
// so, naming the file that could not be written.
TEST_F(ControllerBlackboxTest, AChangeStillUnsavedAtShutdownIsLoggedAsLost) {
  SmallDisk disk;
  if (auto error = disk.mount(config_dir(), 4 << 20); !error.empty()) {
    GTEST_SKIP() << "no private mount namespace for a small disk: " << error;
  }
  StripPeer strip(kLeds);
  test_support::WsClient client;
  auto core = start_core_with_strip(strip, client);
  ASSERT_TRUE(core);
  const std::string device_id = call(client, "get_devices")[0].value("id", "");

  disk.fill();
  EXPECT_TRUE(call(client, "set_brightness", {{"port", strip.path()}, {"brightness", 40}}).is_null());
  shut_down(client, *core);
  const auto log = read_log((log_dir() / "core.log").string());
  const auto lost = find_message(log, "[config] Unsaved change dropped at shutdown: its save kept failing");
  ASSERT_TRUE(lost) << test_support::read_file(log_dir() / "core.log");
  EXPECT_EQ(log[*lost].value("level", ""), "WARN") << log[*lost].dump();
  EXPECT_EQ(log[*lost]["kv"].value("save", ""), "devices:" + device_id);
  const std::string err = log[*lost]["kv"].value("err", "");
  EXPECT_NE(err.find((config_dir() / "devices").string()), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

// A start on a full disk loses no stored setting. The strip comes up with its nickname,
// brightness and effect though its file cannot be written, and the capture rate of core.json and
// the disabled effect of plugins.json are in force; once there is room again, the first change
// reaches the strip's file beside the settings it kept, and the other files keep theirs.
TEST_F(ControllerBlackboxTest, AStartOnAFullDiskLosesNoStoredSetting) {
  SmallDisk disk;
  if (auto error = disk.mount(config_dir(), 1 << 20); !error.empty()) {
    GTEST_SKIP() << "no private mount namespace for a small disk: " << error;
  }
  StripPeer strip(kLeds);
  const std::string port = strip.path();
  {
    test_support::WsClient client;
    auto core = start_core_with_strip(strip, client);
    ASSERT_TRUE(core);
    ASSERT_TRUE(call(client, "set_device_nickname", {{"port", port}, {"nickname", "Desk"}}).is_null());
    ASSERT_TRUE(call(client, "set_brightness", {{"port", port}, {"brightness", 37}}).is_null());
    ASSERT_TRUE(call(client, "set_effect", {{"port", port}, {"effectId", "core.rainbow_wave"}}).is_null());
    ASSERT_TRUE(call(client, "set_capture_fps", {{"fps", 12}}).is_null());
    ASSERT_TRUE(
        call(client, "set_effect_plugins_enabled", {{"pluginIds", {"core.breathing"}}, {"enabled", false}}).is_null());
    shut_down(client, *core);
  }
  // What a client sees of the strip: nickname, brightness and effect.
  auto seen = [&](test_support::WsClient& client) {
    const json device = call(client, "get_devices")[0];
    return json{device.value("nickname", ""), device["brightness"]["value"], device["mode"]["selected_effect_id"]};
  };
  auto file_text = [](const fs::path& path) { return fs::exists(path) ? test_support::read_file(path) : ""; };
  const fs::path registry = config_dir() / "plugins" / "registry.json";
  const std::string registry_before = file_text(registry);
  ASSERT_NE(registry_before, "");
  auto device_files = [&] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(config_dir() / "devices")) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    return files;
  };
  ASSERT_EQ(device_files().size(), 1u);
  const fs::path device_file = device_files()[0];
  const std::string device_before = file_text(device_file);

  disk.fill();
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  EXPECT_EQ(seen(client), (json{"Desk", 37, "core.rainbow_wave"}));
  const std::string device_id = call(client, "get_devices")[0].value("id", "");
  EXPECT_EQ(call(client, "get_capture_fps"), 12);
  bool breathing_enabled = true;
  const json plugins = call(client, "get_plugins");
  for (const auto& effect : plugins["effects"]) {
    if (effect.value("id", "") == "core.breathing") breathing_enabled = effect.value("enabled", true);
  }
  EXPECT_FALSE(breathing_enabled);
  EXPECT_EQ(file_text(device_file), device_before);

  disk.make_room();
  EXPECT_TRUE(call(client, "set_brightness", {{"port", port}, {"brightness", 55}}).is_null());
  EXPECT_EQ(seen(client), (json{"Desk", 55, "core.rainbow_wave"}));
  shut_down(client, *core);

  ASSERT_EQ(device_files(), std::vector<fs::path>{device_file});
  const json device = json::parse(file_text(device_file));
  EXPECT_EQ(device.value("/device/nickname"_json_pointer, ""), "Desk") << device.dump();
  // The strip's one output stands for the device.
  EXPECT_EQ(device.value("/effects/outputs/0/brightness"_json_pointer, 0), 55) << device.dump();
  EXPECT_EQ(device.value("/effects/outputs/0/selected"_json_pointer, ""), "core.rainbow_wave") << device.dump();
  EXPECT_EQ(json::parse(file_text(config_dir() / "core.json")).value("/screenCapture/fps"_json_pointer, 0), 12);
  EXPECT_EQ(json::parse(file_text(config_dir() / "plugins.json")).value("effectPlugins", json()),
            (json{{"core.breathing", false}}));
  EXPECT_EQ(file_text(registry), registry_before);
  // The strip's file waited with the pending saves, and nothing else of the start failed.
  const auto log = read_log((log_dir() / "core.log").string());
  const auto pending = find_message(log, "[config] Save failed; it is written again until it succeeds");
  ASSERT_TRUE(pending) << test_support::read_file(log_dir() / "core.log");
  EXPECT_EQ(log[*pending]["kv"].value("save", ""), "devices:" + device_id);
  EXPECT_NE(log[*pending]["kv"].value("err", "").find("No space left on device"), std::string::npos);
  EXPECT_TRUE(find_message(log, "[config] Pending save written", *pending));
  EXPECT_FALSE(find_message(log, "[devices] Failed to restore logical device config"));
}

// A colour of a megabyte is refused with the parameter's name and reaches neither the device
// records every client receives nor the device file.
TEST_F(ControllerBlackboxTest, AnOversizedColourIsRefusedAndNeverStored) {
  StripPeer strip(kLeds);
  test_support::WsClient client;
  auto core = start_core_with_strip(strip, client);
  ASSERT_TRUE(core);
  ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "core.solid_color"}}).is_null());

  const json huge{{"color", "#" + std::string(size_t{1} << 20, 'F')}};
  EXPECT_EQ(error_text(call(client, "update_effect_params", {{"port", strip.path()}, {"params", huge}})),
            "Param 'color' must be at most 64 characters");

  test_support::WsClient later;
  ASSERT_TRUE(later.connect(ws_port_).ok());
  const auto devices = call(later, "get_devices");
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_LT(devices.dump().size(), size_t{64} << 10);
  later.close();
  shut_down(client, *core);
  for (const auto& entry : fs::directory_iterator(config_dir() / "devices")) {
    if (entry.path().extension() != ".json") continue;
    EXPECT_LT(fs::file_size(entry.path()), 64u << 10) << entry.path();
  }
}

// Three strips of 300 LEDs whose readers take every byte at once: a UART bridge (ttyUSB0), a
// native USB port bound to cdc_acm (ttyACM0 of a CH343), and a port named ttyACM1 whose interface
// another driver holds. Only the CDC-ACM port is paced by the kernel's output queue alone and
// carries more frames than its baud rate allows; the other two stay within it: the driver tells,
// not the name. At 19,200 baud (about 2.1 frames a second) the difference shows however slowly
// this machine renders frames.
TEST_F(ControllerBlackboxTest, OnlyACdcAcmPortIsPacedByItsQueueAlone) {
  constexpr uint16_t kStripLeds = 300;
  StripPeer bridge(kStripLeds);
  StripPeer native(kStripLeds);
  StripPeer named_strip(kStripLeds);
  make_sysfs(dir_ / "sys", bridge.path());
  UsbSerialPort cdc_acm;  // a CH343, whose interface cdc_acm holds
  cdc_acm.usb = "1-2";
  cdc_acm.tty = "ttyACM0";
  cdc_acm.pid = "55d3";
  cdc_acm.driver = "cdc_acm";
  cdc_acm.interface_class = "02";
  cdc_acm.bridge = false;
  make_sysfs(dir_ / "sys", native.path(), cdc_acm);
  UsbSerialPort named = cdc_acm;  // named as one, held by another driver
  named.usb = "1-3";
  named.tty = "ttyACM1";
  named.driver = "vendor_serial";
  named.interface_class = "ff";
  make_sysfs(dir_ / "sys", named_strip.path(), named);
  install_test_plugin();
  allow_strip_ids("0x1a86", "0x55d3");
  constexpr uint32_t kBaud = 19'200;
  const fs::path manifest = config_dir() / "plugins" / "serial_strip" / "manifest.json";
  json parsed = json::parse(test_support::read_file(manifest));
  parsed["match"]["baudRate"] = kBaud;
  test_support::write_file(manifest, parsed.dump());
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  ASSERT_EQ(call(client, "get_devices").size(), 3u) << test_support::read_file(log_dir() / "core.log");
  for (auto* strip : {&bridge, &native, &named_strip}) {
    ASSERT_TRUE(strip->wait_for([](const StripPeer::Seen& s) { return s.frames.size() > 1; }));
  }

  const auto window = 2s;
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  auto counted = [&](StripPeer& strip) {
    auto seen = strip.seen();
    return std::count_if(seen.frame_times.begin(), seen.frame_times.end(),
                         [&](auto at) { return at >= from && at < from + window; });
  };
  const double allowed = kBaud / 10.0 / (4 + kStripLeds * 3) * std::chrono::duration<double>(window).count();
  const auto bridge_frames = counted(bridge);
  const auto native_frames = counted(native);
  const auto named_frames = counted(named_strip);
  std::cout << fmt::format(
      "frames of 300 LEDs in 2 s: CDC-ACM {}, UART bridge {}, ttyACM1 of another driver {}; 19,200 baud allows "
      "{:.1f}\n",
      native_frames, bridge_frames, named_frames, allowed);
  // The frame on the wire when the window opened, and one more at its end, may count.
  EXPECT_GT(native_frames, allowed + 2);
  EXPECT_LE(bridge_frames, allowed + 2);
  EXPECT_LE(named_frames, allowed + 2);
  shut_down(client, *core);
}

// What a client sees of a device: its id, name and effect colour.
json seen_of(const json& devices, const std::string& port) {
  for (const auto& device : devices) {
    if (device["port"] == port) {
      return json::array({device["id"], device.value("nickname", json()), device["mode"]["selected_effect_id"]});
    }
  }
  return nullptr;
}

// Two identical strips whose plugin sets no serial number: each keeps its own name and colour
// across a restart and when it is plugged in again, told apart by its USB port.
TEST_F(ControllerBlackboxTest, IdenticalSerialStripsKeepTheirOwnNameAndEffect) {
  struct Strip {
    std::unique_ptr<StripPeer> peer;
    UsbSerialPort port;
    std::string name;
    std::string color;
    std::vector<uint8_t> colours;
  };
  std::vector<Strip> strips;
  strips.push_back({std::make_unique<StripPeer>(kLeds),
                    {.usb = "1-1", .tty = "ttyUSB0"},
                    "Front",
                    "#FF0000",
                    solid(kLeds, 255, 0, 0)});
  strips.push_back({std::make_unique<StripPeer>(kLeds),
                    {.usb = "1-2", .tty = "ttyUSB1"},
                    "Rear",
                    "#00FF00",
                    solid(kLeds, 0, 255, 0)});
  for (auto& strip : strips) make_sysfs(dir_ / "sys", strip.peer->path(), strip.port);
  install_test_plugin();
  // Whether frames of the strip's colour arrive (frames from before this call do not count).
  auto shows = [](Strip& strip) {
    const size_t before = strip.peer->seen().frames.size();
    return strip.peer->wait_for(
        [&](const StripPeer::Seen& s) { return s.frames.size() > before && s.frames.back() == strip.colours; });
  };

  json first_seen;
  {
    test_support::WsClient client;
    auto core = start_core(client);
    ASSERT_TRUE(core);
    ASSERT_EQ(call(client, "get_devices").size(), 2u);
    for (auto& strip : strips) {
      const std::string port = strip.peer->path();
      ASSERT_TRUE(call(client, "set_device_nickname", {{"port", port}, {"nickname", strip.name}}).is_null());
      ASSERT_TRUE(call(client, "set_effect", {{"port", port}, {"effectId", "core.solid_color"}}).is_null());
      ASSERT_TRUE(
          call(client, "update_effect_params", {{"port", port}, {"params", {{"color", strip.color}}}}).is_null());
      EXPECT_TRUE(shows(strip)) << strip.name;
    }
    first_seen = call(client, "get_devices");
    shut_down(client, *core);
  }
  const std::string key = "QinHeng_Electronics-USB_Serial-unknown";
  std::set<json> ids;
  for (auto& strip : strips) {
    auto seen = seen_of(first_seen, strip.peer->path());
    EXPECT_EQ(seen[1], strip.name);
    ids.insert(seen[0]);
  }
  EXPECT_EQ(ids, (std::set<json>{key, key + "_at_1_2"}));

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  auto devices = call(client, "get_devices");
  for (auto& strip : strips) {
    EXPECT_EQ(seen_of(devices, strip.peer->path()), seen_of(first_seen, strip.peer->path())) << strip.name;
    EXPECT_TRUE(shows(strip)) << strip.name;
  }

  // Each one unplugged and plugged in again (a new terminal) while the other stays.
  for (auto& strip : strips) {
    const json before = seen_of(first_seen, strip.peer->path());
    events_.clear();
    strip.peer->hang_up();
    ASSERT_TRUE(devices_changed_arrived(client));
    ASSERT_EQ(call(client, "get_devices").size(), 1u);
    remove_sysfs(dir_ / "sys", strip.port);
    strip.peer = std::make_unique<StripPeer>(kLeds);
    make_sysfs(dir_ / "sys", strip.peer->path(), strip.port);
    ASSERT_TRUE(call(client, "scan_devices").is_null());
    devices = call(client, "get_devices");
    ASSERT_EQ(devices.size(), 2u) << strip.name;
    EXPECT_EQ(seen_of(devices, strip.peer->path()), before) << strip.name;
    EXPECT_TRUE(shows(strip)) << strip.name;
    first_seen = devices;
  }
  shut_down(client, *core);
}

TEST_F(ControllerBlackboxTest, LoneSerialStripKeepsItsIdAndSettingsOnAnotherPort) {
  StripPeer strip(kLeds);
  const UsbSerialPort first{.usb = "1-1", .tty = "ttyUSB0"};
  make_sysfs(dir_ / "sys", strip.path(), first);
  install_test_plugin();
  json before;
  {
    test_support::WsClient client;
    auto core = start_core(client);
    ASSERT_TRUE(core);
    ASSERT_TRUE(call(client, "set_device_nickname", {{"port", strip.path()}, {"nickname", "Desk"}}).is_null());
    ASSERT_TRUE(call(client, "set_effect", {{"port", strip.path()}, {"effectId", "core.solid_color"}}).is_null());
    ASSERT_TRUE(
        call(client, "update_effect_params", {{"port", strip.path()}, {"params", {{"color", "#0000FF"}}}}).is_null());
    before = seen_of(call(client, "get_devices"), strip.path());
    shut_down(client, *core);
  }
  // In another USB port, under another tty name.
  const size_t frames = strip.seen().frames.size();
  remove_sysfs(dir_ / "sys", first);
  make_sysfs(dir_ / "sys", strip.path(), {.usb = "1-3", .tty = "ttyUSB2"});
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  EXPECT_EQ(seen_of(call(client, "get_devices"), strip.path()), before);
  EXPECT_EQ(before[0], "QinHeng_Electronics-USB_Serial-unknown");
  const auto blue = solid(kLeds, 0, 0, 255);
  EXPECT_TRUE(
      strip.wait_for([&](const StripPeer::Seen& s) { return s.frames.size() > frames && s.frames.back() == blue; }));
  shut_down(client, *core);
}

// A working effect, controller and extension, each updated with a copy whose entry script does not
// compile: every update is refused with the compiler's message, and the installed version stays
// listed, enabled and running: the strip keeps its effect's colours and the extension answers.
class BrokenUpdateTest : public ControllerBlackboxTest {
 protected:
  static constexpr const char* kBroken = "return {\n  on_tick = function(\n";

  void SetUp() override {
    ASSERT_TRUE(strip_.ok());
    make_sysfs(dir_ / "sys", strip_.path());
    install_test_plugin();
    install_store_plugin("glow", "vendor.glow", "effect", R"(local M = {}
function M.on_tick(t, buffer, w, h)
  for i = 1, buffer:len() do buffer:set(i, 16, 32, 48) end
end
return M
)");
    install_store_plugin("echo", "vendor.echo", "extension", R"(return {
  on_page_message = function(v) ext.page_emit({echo = v.text}) end,
})");
  }

  // Core over the folder as the last one left it, nothing selected anew, once its extensions run.
  std::unique_ptr<CoreProcess> restart(test_support::WsClient& client) {
    auto core = start_core(client);
    if (!core) return nullptr;
    EXPECT_TRUE(test_support::eventually(
        [&] { return call(client, "get_startup_status")["extensions"]["state"] == "complete"; },
        test_support::kHangGuard, 50ms))
        << "the extensions did not start";
    return core;
  }

  // Core with the plugins loaded and the glow on the strip.
  std::unique_ptr<CoreProcess> start(test_support::WsClient& client) {
    auto core = restart(client);
    if (core) {
      EXPECT_TRUE(call(client, "set_effect", {{"port", strip_.path()}, {"effectId", "vendor.glow"}}).is_null());
    }
    return core;
  }

  // Each kind's broken copy: its folder name, id and manifest.
  struct Copy {
    std::string folder;
    std::string id;
    json manifest;
  };
  std::vector<Copy> broken_copies() {
    std::vector<Copy> copies;
    for (const auto& [folder, id] : {std::pair<std::string, std::string>{"glow", "vendor.glow"},
                                     {"serial_strip", "test.serial_strip"},
                                     {"echo", "vendor.echo"}}) {
      json manifest = json::parse(test_support::read_file(installed_manifest(id)));
      manifest["version"] = "2.0.0";
      copies.push_back({folder, id, manifest});
    }
    return copies;
  }

  // The installed manifest of a plugin, wherever the store keeps it.
  fs::path installed_manifest(const std::string& id) {
    for (const auto& entry : fs::directory_iterator(config_dir() / "plugins")) {
      const fs::path manifest = entry.path() / "manifest.json";
      if (fs::exists(manifest) && json::parse(test_support::read_file(manifest))["id"] == id) return manifest;
    }
    ADD_FAILURE() << id << " is not installed";
    return {};
  }

  // Version 1.0.0 of all three listed and enabled, the glow reaching the strip anew and the
  // extension answering.
  void expect_the_working_versions_run(test_support::WsClient& client, const std::string& when) {
    SCOPED_TRACE(when);
    const json plugins = call(client, "get_plugins");
    for (const auto& [kind, id] : {std::pair<std::string, std::string>{"effects", "vendor.glow"},
                                   {"controllers", "test.serial_strip"},
                                   {"extensions", "vendor.echo"}}) {
      json listed;
      for (const auto& plugin : plugins[kind]) {
        if (plugin.value("id", "") == id) listed = plugin;
      }
      EXPECT_EQ(listed.value("version", ""), "1.0.0") << id << ": " << plugins.dump();
      EXPECT_EQ(listed.value("enabled", false), true) << id << ": " << plugins.dump();
    }
    std::vector<uint8_t> glow;
    for (int i = 0; i < kLeds; ++i) glow.insert(glow.end(), {16, 32, 48});
    const size_t before = strip_.seen().frames.size();
    EXPECT_TRUE(strip_.wait_for([&](const StripPeer::Seen& s) {
      return s.frames.size() > before + 5 && s.frames.back() == glow;
    })) << "the strip does not show the effect";
    EXPECT_TRUE(echoes(client, when)) << "the extension does not answer";
  }

  StripPeer strip_{kLeds};
};

TEST_F(BrokenUpdateTest, APackageIsRefusedWithTheCompilersMessage) {
  test_support::WsClient client;
  auto core = start(client);
  ASSERT_TRUE(core);
  expect_the_working_versions_run(client, "before the updates");

  for (const auto& copy : broken_copies()) {
    SCOPED_TRACE(copy.id);
    const std::string package = test_support::make_zip(
        {{copy.folder + "/manifest.json", copy.manifest.dump()}, {copy.folder + "/init.lua", kBroken}});
    auto session = call(client, "import_plugin_package",
                        {{"fileName", "update.corplugin"}, {"data", common::base64::encode(package)}});
    ASSERT_TRUE(session.contains("sessionId")) << session.dump();
    auto refused = call(client, "install_plugins", {{"sessionId", session["sessionId"]}, {"pluginIds", {copy.id}}});
    const std::string message = error_text(refused);
    EXPECT_TRUE(message.starts_with("Plugin '" + copy.id + "' would not load: syntax error: ")) << refused.dump();
    EXPECT_NE(message.find("init.lua:3:"), std::string::npos) << message;
    expect_the_working_versions_run(client, "after refusing " + copy.id);
  }
  shut_down(client, *core);
}

TEST_F(BrokenUpdateTest, CopiesInTheImportFoldersAreRefusedOnRefreshAndAtStartUp) {
  {
    test_support::WsClient client;
    auto core = start(client);
    ASSERT_TRUE(core);
    expect_the_working_versions_run(client, "before the refresh");
    // The drop folder for two, the development folder for the third.
    for (const auto& copy : broken_copies()) {
      const fs::path dir =
          config_dir() / "import" / (copy.id == "vendor.echo" ? "plugin-dev" : "plugin") / ("new-" + copy.folder);
      fs::create_directories(dir);
      test_support::write_file(dir / "manifest.json", copy.manifest.dump());
      test_support::write_file(dir / "init.lua", kBroken);
    }
    auto refused = call(client, "refresh_plugins");
    const std::string message = error_text(refused);
    EXPECT_TRUE(message.starts_with("Plugin refresh completed with errors:\n")) << refused.dump();
    for (const auto& copy : broken_copies()) {
      EXPECT_NE(message.find(copy.id + ": Plugin '" + copy.id + "' would not load: syntax error: "), std::string::npos)
          << message;
    }
    expect_the_working_versions_run(client, "after the refresh");
    shut_down(client, *core);
  }
  // The copies still wait; the next start refuses them again.
  EXPECT_TRUE(fs::exists(config_dir() / "import" / "plugin" / "new-glow" / "init.lua"));
  test_support::WsClient client;
  auto core = start(client);
  ASSERT_TRUE(core);
  expect_the_working_versions_run(client, "after a restart");
  shut_down(client, *core);
}

// A plugin change while the settings folder is full. Whatever the change comes to, no plugin that
// was on is off afterwards, live or once its files can be written, and the strip keeps the effect
// it runs: the change is made and its files follow once there is room, or the change fails and
// leaves everything as it was.
enum class FullDiskChange { ResetShippedEffect, DeleteEffectInUse, InstallUpdate, RefreshDevelopmentFolder };

class PluginChangeOnAFullDiskTest : public BrokenUpdateTest, public ::testing::WithParamInterface<FullDiskChange> {
 protected:
  void SetUp() override {
    if (auto error = disk_.mount(config_dir(), 2 << 20); !error.empty()) {
      GTEST_SKIP() << "no private mount namespace for a small disk: " << error;
    }
    BrokenUpdateTest::SetUp();
  }

  // The glow's files as version 2.0.0, in a package or a folder.
  std::vector<test_support::ZipEntry> glow_update() {
    json manifest = json::parse(test_support::read_file(installed_manifest("vendor.glow")));
    manifest["version"] = "2.0.0";
    const fs::path script = installed_manifest("vendor.glow").parent_path() / "init.lua";
    return {{"glow/manifest.json", manifest.dump()}, {"glow/init.lua", test_support::read_file(script)}};
  }

  // Every plugin listed is on; the glow is listed (as version 1.0.0) unless it was deleted, and so
  // is it among the effects; the strip shows `shown` anew (when given) and the extension answers.
  void expect_nothing_switched_off(test_support::WsClient& client, bool glow_kept,
                                   const std::optional<std::vector<uint8_t>>& shown) {
    const json plugins = call(client, "get_plugins");
    bool glow_listed = false;
    for (const char* kind : {"effects", "controllers", "extensions"}) {
      for (const auto& plugin : plugins[kind]) {
        EXPECT_EQ(plugin.value("enabled", false), true) << plugin.dump();
        if (plugin.value("id", "") != "vendor.glow") continue;
        glow_listed = true;
        EXPECT_EQ(plugin.value("version", ""), "1.0.0") << plugin.dump();
      }
    }
    EXPECT_EQ(glow_listed, glow_kept) << plugins.dump();
    std::set<std::string> effects;
    for (const auto& effect : call(client, "get_effects")) effects.insert(effect.value("id", ""));
    EXPECT_TRUE(effects.contains("core.solid_color"));
    EXPECT_EQ(effects.contains("vendor.glow"), glow_kept);
    if (shown) {
      const size_t before = strip_.seen().frames.size();
      EXPECT_TRUE(strip_.wait_for([&](const StripPeer::Seen& s) {
        return s.frames.size() > before + 5 && s.frames.back() == *shown;
      })) << "the strip does not show its effect";
    }
    EXPECT_TRUE(echoes(client, "after the change")) << "the extension does not answer";
  }

  SmallDisk disk_;
};

TEST_P(PluginChangeOnAFullDiskTest, SwitchesNoPluginOffAndTakesNoEffectFromTheStrip) {
  const FullDiskChange change = GetParam();
  test_support::WsClient client;
  auto core = start(client);
  ASSERT_TRUE(core);
  std::string session;
  if (change == FullDiskChange::ResetShippedEffect) {
    ASSERT_TRUE(call(client, "set_effect", {{"port", strip_.path()}, {"effectId", "core.solid_color"}}).is_null());
    ASSERT_TRUE(
        call(client, "update_effect_params", {{"port", strip_.path()}, {"params", {{"color", "#FF8000"}}}}).is_null());
  } else if (change == FullDiskChange::InstallUpdate) {
    const std::string package = test_support::make_zip(glow_update());
    session = call(client, "import_plugin_package",
                   {{"fileName", "update.corplugin"}, {"data", common::base64::encode(package)}})
                  .value("sessionId", "");
    ASSERT_NE(session, "");
  } else if (change == FullDiskChange::RefreshDevelopmentFolder) {
    for (const auto& entry : glow_update()) write_text(config_dir() / "import" / "plugin-dev" / entry.name, entry.data);
  }

  disk_.fill();
  json reply;
  switch (change) {
    case FullDiskChange::ResetShippedEffect:
      reply = call(client, "reset_plugin", {{"pluginId", "core.solid_color"}});
      EXPECT_TRUE(reply.is_null()) << reply.dump();
      break;
    case FullDiskChange::DeleteEffectInUse:
      reply = call(client, "delete_plugin", {{"pluginId", "vendor.glow"}});
      EXPECT_TRUE(reply.is_null()) << reply.dump();
      break;
    case FullDiskChange::InstallUpdate:
      // The new files do not fit: the update is refused and the installed version goes on.
      reply = call(client, "install_plugins", {{"sessionId", session}, {"pluginIds", {"vendor.glow"}}});
      EXPECT_NE(error_text(reply).find("No space left on device"), std::string::npos) << reply.dump();
      break;
    case FullDiskChange::RefreshDevelopmentFolder:
      reply = call(client, "refresh_plugins");
      EXPECT_TRUE(error_text(reply).starts_with("Plugin refresh completed with errors:\nvendor.glow: "))
          << reply.dump();
      EXPECT_NE(error_text(reply).find("No space left on device"), std::string::npos) << reply.dump();
      break;
  }
  const bool deleted = change == FullDiskChange::DeleteEffectInUse;
  {
    SCOPED_TRACE("while the disk is full");
    if (change == FullDiskChange::ResetShippedEffect) {
      expect_nothing_switched_off(client, true, solid(kLeds, 0xFF, 0x80, 0x00));
    } else if (deleted) {
      expect_nothing_switched_off(client, false, std::nullopt);
    } else {
      expect_nothing_switched_off(client, true, solid(kLeds, 16, 32, 48));
    }
  }

  disk_.make_room();
  shut_down(client, *core);
  // What reaches the files once there is room: every plugin on, the deleted one recorded as off
  // and gone from the index of installed plugins.
  const fs::path state_file = config_dir() / "plugins.json";
  const json state = fs::exists(state_file) ? json::parse(test_support::read_file(state_file)) : json::object();
  for (const auto& [kind, map] : state.items()) {
    for (const auto& [id, enabled] : map.items()) {
      EXPECT_EQ(enabled, deleted && id == "vendor.glow" ? json(false) : json(true)) << kind << " " << id;
    }
  }
  if (deleted) {
    EXPECT_EQ(state.value("/effectPlugins/vendor.glow"_json_pointer, true), false) << state.dump();
  }
  const json registry = json::parse(test_support::read_file(config_dir() / "plugins" / "registry.json"));
  EXPECT_EQ(registry["plugins"].contains("vendor.glow"), !deleted) << registry.dump();
  EXPECT_FALSE(wait_for_log("dropped at shutdown", 0ms));
  // The change's record went once both files were written: nothing is put in force again at the
  // next start.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config_dir() / ".plugin-staging", ec)) {
    EXPECT_TRUE(entry.path().filename() == "spare" || entry.path().filename() == "counter") << entry.path();
  }
  // Only a state that changed is written (the deleted effect's, checked above): the other changes
  // leave every state as it was, and nothing of plugins.json waits for room.
  if (!deleted) {
    for (const auto& record : read_log((log_dir() / "core.log").string())) {
      const std::string save = record.contains("kv") ? record["kv"].value("save", "") : "";
      EXPECT_FALSE(save.starts_with("plugins.json")) << record.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginChangeOnAFullDiskTest,
                         ::testing::Values(FullDiskChange::ResetShippedEffect, FullDiskChange::DeleteEffectInUse,
                                           FullDiskChange::InstallUpdate, FullDiskChange::RefreshDevelopmentFolder),
                         [](const auto& info) {
                           switch (info.param) {
                             case FullDiskChange::ResetShippedEffect: return "ResetShippedEffect";
                             case FullDiskChange::DeleteEffectInUse: return "DeleteEffectInUse";
                             case FullDiskChange::InstallUpdate: return "InstallUpdate";
                             case FullDiskChange::RefreshDevelopmentFolder: break;
                           }
                           return "RefreshDevelopmentFolder";
                         });

// How a test ends Core. SIGTERM: Core tears down and gives up the saves that still fail.
// SIGKILL: it ends at once, as at a power loss, with the files as they are.
enum class Stop { Terminate, Kill };

// Plugin changes on a disk of 2 MiB left with little room, the glow running on the strip.
class PluginsOnASmallDiskTest : public BrokenUpdateTest {
 protected:
  void SetUp() override {
    if (auto error = disk_.mount(config_dir(), 2 << 20); !error.empty()) {
      GTEST_SKIP() << "no private mount namespace for a small disk: " << error;
    }
    BrokenUpdateTest::SetUp();
  }

  void stop(test_support::WsClient& client, CoreProcess& core, Stop how) {
    client.close();
    core.signal(how == Stop::Terminate ? SIGTERM : SIGKILL);
    EXPECT_EQ(core.wait_exit(), how == Stop::Terminate ? 0 : 128 + SIGKILL) << core.stderr_text();
    if (how == Stop::Kill) strip_.release_exclusive();
  }

  // The glow's script, painting every LED (r, g, b); 16, 32, 48 is the installed version's.
  static std::string glow_script(int r, int g, int b) {
    return fmt::format(R"(local M = {{}}
function M.on_tick(t, buffer, w, h)
  for i = 1, buffer:len() do buffer:set(i, {}, {}, {}) end
end
return M
)",
                       r, g, b);
  }

  // The glow's package entries at `version`, painting (r, g, b).
  std::vector<test_support::ZipEntry> glow_update(const std::string& version, int r, int g, int b) {
    json manifest = json::parse(test_support::read_file(installed_manifest("vendor.glow")));
    manifest["version"] = version;
    return {{"glow/manifest.json", manifest.dump()}, {"glow/init.lua", glow_script(r, g, b)}};
  }

  std::string import_package(test_support::WsClient& client, const std::vector<test_support::ZipEntry>& entries) {
    const std::string package = test_support::make_zip(entries);
    const json session = call(client, "import_plugin_package",
                              {{"fileName", "update.corplugin"}, {"data", common::base64::encode(package)}});
    EXPECT_TRUE(session.contains("sessionId")) << session.dump();
    return session.value("sessionId", "");
  }

  // The entry get_plugins gives for `id` (of any kind); null when it lists none.
  json listed(test_support::WsClient& client, const std::string& id) {
    const json plugins = call(client, "get_plugins");
    for (const char* kind : {"effects", "controllers", "extensions"}) {
      for (const auto& plugin : plugins[kind]) {
        if (plugin.value("id", "") == id) return plugin;
      }
    }
    return nullptr;
  }

  // Whether the strip shows `colours` in frames that come after the call.
  bool strip_shows(const std::vector<uint8_t>& colours) {
    const size_t before = strip_.seen().frames.size();
    return strip_.wait_for(
        [&](const StripPeer::Seen& s) { return s.frames.size() > before + 5 && s.frames.back() == colours; });
  }

  SmallDisk disk_;
};

// A change that begins as the first write of plugins.json in a new user's folder, with exactly one
// block left: that write would take the block, and no later one would land. Stopped or killed
// before there is more room and started again with room, Core runs every plugin that was on, and
// the strip shows its effect again: plugins.json only ever held states the user chose, never the
// "off" a plugin is in while its files change.
struct InterruptedChange {
  const char* name;
  FullDiskChange change;
  Stop stop;
  uint64_t free_blocks;
  // A save given up at shutdown whose key starts so is a fault ("" for any): a change that
  // changed nothing on disk leaves nothing to save.
  const char* never_dropped;
};

void PrintTo(const InterruptedChange& row, std::ostream* out) { *out << row.name; }

class InterruptedChangeTest : public PluginsOnASmallDiskTest,
                              public ::testing::WithParamInterface<InterruptedChange> {};

TEST_P(InterruptedChangeTest, StartsAgainWithEveryPluginOnAndTheStripsEffect) {
  const InterruptedChange& row = GetParam();
  const bool shipped = row.change == FullDiskChange::ResetShippedEffect;
  const auto shown = shipped ? solid(kLeds, 0xFF, 0x80, 0x00) : solid(kLeds, 16, 32, 48);
  json reply;
  {
    test_support::WsClient client;
    auto core = start(client);
    ASSERT_TRUE(core);
    std::string session;
    if (shipped) {
      ASSERT_TRUE(call(client, "set_effect", {{"port", strip_.path()}, {"effectId", "core.solid_color"}}).is_null());
      ASSERT_TRUE(call(client, "update_effect_params", {{"port", strip_.path()}, {"params", {{"color", "#FF8000"}}}})
                      .is_null());
    } else if (row.change == FullDiskChange::InstallUpdate) {
      session = import_package(client, glow_update("2.0.0", 16, 32, 48));
      ASSERT_NE(session, "");
    } else {
      for (const auto& entry : glow_update("2.0.0", 16, 32, 48)) {
        write_text(config_dir() / "import" / "plugin-dev" / entry.name, entry.data);
      }
    }
    ASSERT_TRUE(strip_shows(shown));
    ASSERT_FALSE(fs::exists(config_dir() / "plugins.json")) << "not a new user's folder";
    disk_.fill_leaving(row.free_blocks * disk_.block_size());
    ASSERT_EQ(disk_.free_blocks(), row.free_blocks);

    if (shipped) {
      reply = call(client, "reset_plugin", {{"pluginId", "core.solid_color"}});
      EXPECT_TRUE(reply.is_null()) << reply.dump();
    } else if (row.change == FullDiskChange::InstallUpdate) {
      reply = call(client, "install_plugins", {{"sessionId", session}, {"pluginIds", {"vendor.glow"}}});
    } else {
      reply = call(client, "refresh_plugins");
    }
    stop(client, *core, row.stop);
  }
  SCOPED_TRACE("the change answered " + reply.dump());
  if (row.stop == Stop::Terminate) {
    for (const auto& record : read_log((log_dir() / "core.log").string())) {
      const std::string save = record.contains("kv") ? record["kv"].value("save", "") : "";
      EXPECT_FALSE(record.value("message", "").starts_with("[config] Unsaved change dropped at shutdown") &&
                   save.starts_with(row.never_dropped))
          << record.dump();
    }
  }

  disk_.make_room();
  const fs::path state_file = config_dir() / "plugins.json";
  const json state = fs::exists(state_file) ? json::parse(test_support::read_file(state_file)) : json::object();
  for (const auto& [kind, map] : state.items()) {
    for (const auto& [id, enabled] : map.items()) EXPECT_EQ(enabled, true) << kind << " " << id;
  }

  test_support::WsClient client;
  auto core = restart(client);
  ASSERT_TRUE(core);
  const json plugins = call(client, "get_plugins");
  for (const char* kind : {"effects", "controllers", "extensions"}) {
    for (const auto& plugin : plugins[kind]) EXPECT_EQ(plugin.value("enabled", false), true) << plugin.dump();
  }
  // The update may have landed or not; either version is whole and on.
  EXPECT_TRUE(listed(client, "vendor.glow").is_object()) << plugins.dump();
  std::set<std::string> effects;
  for (const auto& effect : call(client, "get_effects")) effects.insert(effect.value("id", ""));
  EXPECT_TRUE(effects.contains("core.solid_color"));
  EXPECT_TRUE(effects.contains("vendor.glow"));
  EXPECT_TRUE(strip_shows(shown)) << "the strip lost its effect";
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedChangeTest,
    ::testing::Values(
        InterruptedChange{"ResetShippedEffectTerminated", FullDiskChange::ResetShippedEffect, Stop::Terminate, 1,
                          "plugins.json"},
        InterruptedChange{"ResetShippedEffectKilled", FullDiskChange::ResetShippedEffect, Stop::Kill, 1,
                          "plugins.json"},
        InterruptedChange{"InstallUpdateTerminated", FullDiskChange::InstallUpdate, Stop::Terminate, 1, "plugins.json"},
        InterruptedChange{"InstallUpdateKilled", FullDiskChange::InstallUpdate, Stop::Kill, 1, "plugins.json"},
        InterruptedChange{"RefreshDevelopmentFolderTerminated", FullDiskChange::RefreshDevelopmentFolder,
                          Stop::Terminate, 1, "plugins.json"},
        InterruptedChange{"RefreshDevelopmentFolderKilled", FullDiskChange::RefreshDevelopmentFolder, Stop::Kill, 1,
                          "plugins.json"},
        // A built-in without a user copy: the reset changes no file, so it leaves nothing to save.
        InterruptedChange{"ResetShippedEffectOnAFullDiskTerminated", FullDiskChange::ResetShippedEffect,
                          Stop::Terminate, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A package that does not fit on the disk installs nothing: install_plugins fails for want of
// room, and the effect in use stays at 1.0.0 in its files, its data, registry.json, the plugin
// list and on the strip, now and after a restart. A new plugin of the package stays out.
enum class TooLarge { UpdatesData, NewPluginBesideAnUpdate };

void PrintTo(TooLarge row, std::ostream* out) {
  *out << (row == TooLarge::UpdatesData ? "an update with data" : "an update and a new plugin");
}

class TooLargePackageTest : public PluginsOnASmallDiskTest, public ::testing::WithParamInterface<TooLarge> {
 protected:
  // Each file under `dir` (relative path) with its contents; of a large one only its size, so
  // a failure stays readable.
  static std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::string text = test_support::read_file(entry.path());
      if (text.size() > 256) text = fmt::format("({} bytes)", text.size());
      files[fs::relative(entry.path(), dir).string()] = std::move(text);
    }
    return files;
  }

  // The ids of the plugins installed in the store.
  std::set<std::string> installed_ids() {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator(config_dir() / "plugins")) {
      const fs::path manifest = entry.path() / "manifest.json";
      if (fs::exists(manifest)) ids.insert(json::parse(test_support::read_file(manifest)).value("id", ""));
    }
    return ids;
  }

  // Version 1.0.0 of the glow, whole and alone: listed and on, its files, its data, its registry
  // entry, and its colours on the strip; the new plugin nowhere.
  void expect_the_old_glow(test_support::WsClient& client, const std::string& when) {
    SCOPED_TRACE(when);
    const json glow = listed(client, "vendor.glow");
    EXPECT_EQ(glow.value("version", ""), "1.0.0") << glow.dump();
    EXPECT_EQ(glow.value("enabled", false), true) << glow.dump();
    EXPECT_TRUE(listed(client, "vendor.large").is_null());
    const fs::path manifest = installed_manifest("vendor.glow");
    EXPECT_EQ(json::parse(test_support::read_file(manifest)).value("version", ""), "1.0.0");
    EXPECT_EQ(test_support::read_file(manifest.parent_path() / "init.lua"), glow_script(16, 32, 48));
    EXPECT_FALSE(installed_ids().contains("vendor.large"));
    EXPECT_EQ(files_under(glow_data_), old_data_);
    const json registry = json::parse(test_support::read_file(config_dir() / "plugins" / "registry.json"));
    EXPECT_EQ(registry.value("/plugins/vendor.glow/version"_json_pointer, ""), "1.0.0") << registry.dump();
    EXPECT_FALSE(registry["plugins"].contains("vendor.large")) << registry.dump();
    EXPECT_TRUE(strip_shows(solid(kLeds, 16, 32, 48))) << "the strip does not run 1.0.0";
  }

  const std::map<std::string, std::string> old_data_{{"settings.json", R"({"speed": 1})"}};
  fs::path glow_data_;  // where Core keeps the glow's data
};

TEST_P(TooLargePackageTest, InstallsNothingAndKeepsTheOldVersionEverywhere) {
  // Version 1.0.0 arrives with data of its own, through the folder Core imports at start.
  const fs::path drop = config_dir() / "import" / "plugin" / "glow";
  fs::create_directories(drop.parent_path());
  fs::rename(installed_manifest("vendor.glow").parent_path(), drop);
  for (const auto& [name, text] : old_data_) write_text(drop / "data" / name, text);
  test_support::WsClient client;
  auto core = start(client);
  ASSERT_TRUE(core);
  glow_data_ = listed(client, "vendor.glow").value("dataDir", "");
  ASSERT_EQ(files_under(glow_data_), old_data_) << glow_data_;
  ASSERT_TRUE(strip_shows(solid(kLeds, 16, 32, 48)));

  // The update paints another colour, so the strip tells which script runs.
  std::vector<test_support::ZipEntry> entries;
  std::vector<std::string> ids{"vendor.glow"};
  if (GetParam() == TooLarge::UpdatesData) {
    entries = glow_update("2.0.0", 200, 0, 100);
    entries.push_back({"glow/data/settings.json", R"({"speed": 2})"});
    entries.push_back({"glow/data/samples.bin", std::string(512 << 10, 's')});
  } else {
    entries = glow_update("1.0.1", 200, 0, 100);
    const json manifest{{"id", "vendor.large"}, {"version", "1.0.0"}, {"name", "vendor.large"}, {"publisher", "Acme"},
                        {"type", "effect"},     {"language", "lua"},  {"entry", "init.lua"}};
    entries.push_back({"large/manifest.json", manifest.dump()});
    entries.push_back({"large/init.lua", glow_script(1, 2, 3)});
    entries.push_back({"large/samples.bin", std::string(1200 << 10, 's')});
    ids.push_back("vendor.large");
  }
  const std::string session = import_package(client, entries);
  ASSERT_NE(session, "");
  // Room for the update's script and manifest, not for its data or the new plugin.
  disk_.fill_leaving(160 << 10);
  ASSERT_EQ(disk_.free_blocks() * disk_.block_size(), 160u << 10);

  const json reply = call(client, "install_plugins", {{"sessionId", session}, {"pluginIds", ids}});
  EXPECT_NE(error_text(reply).find("No space left on device"), std::string::npos) << reply.dump();
  expect_the_old_glow(client, "after the failed install");
  // The call ended the import, as a successful one does.
  const json again = call(client, "install_plugins", {{"sessionId", session}, {"pluginIds", ids}});
  EXPECT_EQ(error_text(again), "Unknown or expired import session: " + session) << again.dump();

  disk_.make_room();
  shut_down(client, *core);
  test_support::WsClient next;
  core = restart(next);
  ASSERT_TRUE(core);
  expect_the_old_glow(next, "after a restart");
  shut_down(next, *core);
}

INSTANTIATE_TEST_SUITE_P(Cases, TooLargePackageTest,
                         ::testing::Values(TooLarge::UpdatesData, TooLarge::NewPluginBesideAnUpdate),
                         [](const auto& info) {
                           return info.param == TooLarge::UpdatesData ? "UpdateWithDataThatDoesNotFit"
                                                                      : "NewPluginThatDoesNotFitBesideAnUpdate";
                         });

}  // namespace
}  // namespace blackbox
