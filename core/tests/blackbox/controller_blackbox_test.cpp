// The real core executable with a serial LED strip: a pseudo-terminal presented as a USB serial
// port through a sysfs tree of the test's making (bind-mounted over /sys in core's own mount
// namespace), driven by the test controller plugin. The test answers the strip's protocol.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "blackbox/core_process.h"
#include "runtime/control.h"
#include "support/strip_peer.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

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

// A sysfs tree in which the pseudo-terminal is ttyUSB0 of a USB serial adapter (1a86:7523,
// interface 0). Its links point into /sys, where core finds the tree.
// A USB serial adapter in USB port `usb_port` whose tty `tty_name` is the pseudo-terminal `pty`;
// gives the tty's link in the tty class.
fs::path make_sysfs(const fs::path& root, const std::string& pty, const std::string& usb_port = "1-1",
                    const std::string& tty_name = "ttyUSB0") {
  const std::string node = pty.substr(std::string("/dev/").size());  // "pts/N"
  const fs::path usb = root / "devices/pci0000:00/0000:00:14.0/usb1" / usb_port;
  const fs::path interface = usb / (usb_port + ":1.0");
  const fs::path port = interface / tty_name;
  const fs::path tty = port / "tty" / tty_name;
  fs::create_directories(root / "bus/usb");
  fs::create_directories(root / "bus/usb-serial");
  fs::create_directories(root / "class/tty");
  write_text(usb / "uevent", "DEVTYPE=usb_device\n");
  write_text(usb / "idVendor", "1a86\n");
  write_text(usb / "idProduct", "7523\n");
  write_text(usb / "manufacturer", "QinHeng Electronics\n");
  write_text(usb / "product", "USB Serial\n");
  fs::create_symlink("/sys/bus/usb", usb / "subsystem");
  write_text(interface / "uevent", "DEVTYPE=usb_interface\n");
  write_text(interface / "bInterfaceNumber", "00\n");
  fs::create_symlink("/sys/bus/usb", interface / "subsystem");
  write_text(port / "uevent", "");
  fs::create_symlink("/sys/bus/usb-serial", port / "subsystem");
  write_text(tty / "uevent", "DEVNAME=" + node + "\n");
  fs::create_symlink("/sys/class/tty", tty / "subsystem");
  fs::create_symlink("/sys/" + fs::relative(tty, root).string(), root / "class/tty" / tty_name);
  return root / "class/tty" / tty_name;
}

// The adapter of make_sysfs is unplugged.
void remove_sysfs(const fs::path& root, const std::string& usb_port, const std::string& tty_name) {
  fs::remove_all(root / "devices/pci0000:00/0000:00:14.0/usb1" / usb_port);
  fs::remove(root / "class/tty" / tty_name);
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
  std::unique_ptr<CoreProcess> start_core(test_support::WsClient& client) {
    const std::string script = "mount --bind \"$0\" /sys && export SYSTEMD_DEVICE_VERIFY_SYSFS=0 && exec \"$@\"";
    auto core = std::make_unique<CoreProcess>(
        std::vector<std::string>{"--config-dir", config_dir().string(), "--log-dir", log_dir().string()},
        std::vector<std::string>{"unshare", "-rm", "sh", "-c", script, (dir_ / "sys").string()});
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    auto port = line ? parse_port_line(*line) : std::nullopt;
    EXPECT_TRUE(port) << line.value_or("");
    if (!port || !client.connect(*port).ok()) return nullptr;
    for (int attempt = 0; attempt < 400 && call(client, "get_startup_status")["deviceDiscovery"]["state"] != "complete";
         ++attempt) {
      std::this_thread::sleep_for(50ms);
    }
    return core;
  }

  // A store effect whose every tick writes a log line.
  void install_chatty_effect() {
    const fs::path dir = config_dir() / "plugins" / "chatty";
    fs::create_directories(dir);
    test_support::write_file(dir / "manifest.json", json{{"id", "test.chatty"},
                                                         {"version", "1.0.0"},
                                                         {"name", "Chatty"},
                                                         {"publisher", "Acme"},
                                                         {"type", "effect"},
                                                         {"language", "lua"},
                                                         {"entry", "init.lua"}}
                                                        .dump());
    test_support::write_file(dir / "init.lua", R"(local M = {}
local n = 0
function M.on_tick(t, buffer, w, h)
  n = n + 1
  print("tick " .. n .. " of an effect that talks a lot on standard error")
end
return M
)");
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
    for (int attempt = 0; attempt < 400 && call(client, "get_startup_status")["deviceDiscovery"]["state"] != "complete";
         ++attempt) {
      std::this_thread::sleep_for(50ms);
    }
  }

  // The result of one request; events arriving before it go to `events`.
  json call(test_support::WsClient& client, const std::string& method, json params = json::object()) {
    EXPECT_TRUE(
        client.send_text(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump()));
    auto message = client.read_reply(20s, &events_);
    if (!message) {
      ADD_FAILURE() << "no reply to " << method;
      return nullptr;
    }
    return message->contains("result") ? (*message)["result"] : *message;
  }

  // Whether "devices-changed" arrived since `events_` was cleared, reading on for at most 20 s
  // (an event may follow the reply of the request that caused it).
  bool devices_changed_arrived(test_support::WsClient& client) {
    // Bounded by time, not by messages: the LED events of running devices come many a second.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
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
    auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, 5000ms);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(core.wait_exit(), 0) << core.stderr_text();
  }

  test_support::TempDir dir_;
  std::vector<std::string> events_;
  int id_ = 0;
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
  make_sysfs(dir_ / "sys", strip.path());
  install_test_plugin();
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  ASSERT_EQ(call(client, "get_devices").size(), 1u);
  ASSERT_TRUE(strip.wait_for([](const StripPeer::Seen& s) { return !s.frames.empty(); }));

  events_.clear();
  strip.hang_up();
  EXPECT_TRUE(devices_changed_arrived(client));
  EXPECT_EQ(call(client, "get_devices"), json::array());
  shut_down(client, *core);
}

// Standard error on a pipe that nobody reads (a launcher that stopped draining it, a terminal
// paused with Ctrl+S) while an effect logs on every frame: requests, rescans included, still answer.
// CORE_TEST_UNREAD_STDERR_SECONDS sets how long the requests go on (3 s by default).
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

  // One request at a time, each answered within a second, while the effect fills the pipe.
  auto answers_within_a_second = [&](const std::string& method, json params = json::object()) {
    EXPECT_TRUE(
        client.send_text(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump()));
    const auto sent = std::chrono::steady_clock::now();
    auto reply = client.read_reply(1s, &events_);
    EXPECT_TRUE(reply) << method << " did not answer within a second";
    EXPECT_LE(std::chrono::steady_clock::now() - sent, 1s) << method;
    return reply ? *reply : json();
  };
  const char* configured = std::getenv("CORE_TEST_UNREAD_STDERR_SECONDS");
  const auto soak = std::chrono::seconds(configured ? std::atoi(configured) : 3);
  const auto until = std::chrono::steady_clock::now() + soak;
  while (std::chrono::steady_clock::now() < until && !HasFailure()) {
    auto devices = answers_within_a_second("get_devices");
    ASSERT_EQ(devices["result"].size(), 1u) << devices.dump();
    answers_within_a_second("update_effect_params", {{"port", strip.path()}, {"params", json::object()}});
    std::this_thread::sleep_for(50ms);
  }

  // A rescan joins the runner of the talking effect and builds the controller anew.
  EXPECT_TRUE(call(client, "scan_devices").is_null());
  EXPECT_TRUE(strip.wait_for([](const StripPeer::Seen& s) { return s.goodbyes == 1 && s.probes == 2; }));
  answers_within_a_second("get_devices");

  client.close();
  auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, 5000ms);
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
  EXPECT_GT(ticks, 60u) << "the effect ran for seconds";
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
  // requests go on until one was stopped (and at most 5 s).
  const std::string stopped_line = "[plugins] Controller plugin hook did not return in time and was stopped";
  const auto start = std::chrono::steady_clock::now();
  std::vector<json> log;
  std::optional<size_t> stopped;
  std::vector<std::chrono::nanoseconds> took;
  while (!stopped && std::chrono::steady_clock::now() - start < 5s) {
    const auto sent = std::chrono::steady_clock::now();
    auto devices = call(client, "get_devices");
    took.push_back(std::chrono::steady_clock::now() - sent);
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    std::this_thread::sleep_for(20ms);
    log = read_log((log_dir() / "core.log").string());
    stopped = find_message(log, stopped_line);
  }
  ASSERT_TRUE(stopped) << test_support::read_file(log_dir() / "core.log");
  // A request that waited for the hook would take up to its one-second limit; the answers come
  // within 100 ms (a busy machine may delay a single one a little).
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 100ms);
  EXPECT_LT(took.back(), 500ms);
  EXPECT_EQ(log[*stopped]["kv"]["hook"], "on_tick") << log[*stopped].dump();
  EXPECT_EQ(call(client, "get_startup_status")["deviceDiscovery"]["state"], "complete");

  client.close();
  const auto asked = std::chrono::steady_clock::now();
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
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
    std::string usb;
    std::string tty;
    std::string name;
    std::string color;
    std::vector<uint8_t> colours;
  };
  std::vector<Strip> strips;
  strips.push_back({std::make_unique<StripPeer>(kLeds), "1-1", "ttyUSB0", "Front", "#FF0000", solid(kLeds, 255, 0, 0)});
  strips.push_back({std::make_unique<StripPeer>(kLeds), "1-2", "ttyUSB1", "Rear", "#00FF00", solid(kLeds, 0, 255, 0)});
  for (auto& strip : strips) make_sysfs(dir_ / "sys", strip.peer->path(), strip.usb, strip.tty);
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
    remove_sysfs(dir_ / "sys", strip.usb, strip.tty);
    strip.peer = std::make_unique<StripPeer>(kLeds);
    make_sysfs(dir_ / "sys", strip.peer->path(), strip.usb, strip.tty);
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
  make_sysfs(dir_ / "sys", strip.path(), "1-1", "ttyUSB0");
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
  remove_sysfs(dir_ / "sys", "1-1", "ttyUSB0");
  make_sysfs(dir_ / "sys", strip.path(), "1-3", "ttyUSB2");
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

}  // namespace
}  // namespace blackbox
