// The real core executable with an extension in its plugin store: what a stop of an extension
// that no interrupt reaches does to the other requests and to shutdown. Each test runs in a
// private network namespace (see netns.sh).

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/core_process.h"
#include "blackbox/headless_core_test.h"
#include "blackbox/hostile_lua.h"
#include "blackbox/small_disk.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace blackbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ExtensionBlackboxTest : public HeadlessCoreTest {
 protected:
  void add_extension(const std::string& id, const std::string& script) {
    const fs::path dir = config_dir() / "plugins" / id;
    fs::create_directories(dir);
    const json manifest = {
        {"id", id},          {"version", "1.0.0"}, {"name", id}, {"publisher", "Acme"}, {"type", "extension"},
        {"language", "lua"}, {"entry", "init.lua"}};
    test_support::write_file(dir / "manifest.json", manifest.dump());
    test_support::write_file(dir / "init.lua", script);
  }

  std::unique_ptr<CoreProcess> start_core(uint16_t& port) {
    auto core = std::make_unique<CoreProcess>(folder_args());
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    port = line ? parse_port_line(*line).value_or(0) : 0;
    return core;
  }

  static void send(test_support::WsClient& client, int id, const std::string& method, const json& params) {
    EXPECT_TRUE(client.send_text(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump()));
  }
};

// A pattern search that backtracks for minutes is one C call: no interrupt ends it. Switching the
// extension off waits for it at most the stop limit, on a thread of its own: the connection that
// asked still answers pings, and another one is served meanwhile; the asking connection's next
// request is answered after the switch, in arrival order. SIGTERM then ends Core, the thread left
// behind, with nothing for the sanitizers to report.
TEST_F(ExtensionBlackboxTest, AnExtensionStuckInOneCallHoldsUpNeitherOtherRequestsNorShutdown) {
  add_extension("ext.stuck", R"(print("searching")
string.find(string.rep("a", 400), ".-.-.-.-b")
return {}
)");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(wait_for_log("searching")) << core->stderr_text();

  test_support::WsClient a, b;
  for (auto* client : {&a, &b}) {
    ASSERT_TRUE(client->connect(port).ok());
  }
  send(a, 1, "set_extension_plugins_enabled", {{"pluginIds", {"ext.stuck"}}, {"enabled", false}});
  send(a, 2, "get_plugin_dir", json::object());
  send(b, 3, "get_plugins", json::object());
  auto other = b.read_reply();
  ASSERT_TRUE(other.has_value()) << "another connection is served";
  EXPECT_EQ((*other)["id"], 3);
  // The switch is answered only once the stop limit has passed: a pong ahead of its reply shows
  // that both connections were served while it waited.
  ASSERT_TRUE(a.ping("still there").ok());
  std::vector<int> reply_ids;  // of the replies read on the way to the pong
  bool ponged = false;
  while (!ponged) {
    auto frame = a.read_frame();
    ponged = frame.kind == test_support::WsFrame::Kind::Pong;
    if (frame.kind == test_support::WsFrame::Kind::Closed || frame.kind == test_support::WsFrame::Kind::Timeout) break;
    if (frame.kind != test_support::WsFrame::Kind::Text) continue;
    auto message = json::parse(frame.data);
    if (message.contains("id")) reply_ids.push_back(message["id"].get<int>());
  }
  EXPECT_TRUE(ponged) << "the asking connection answers a ping";
  EXPECT_EQ(reply_ids, std::vector<int>{}) << "the ping was answered only after the switch";
  while (reply_ids.size() < 2) {
    auto reply = a.read_reply();
    ASSERT_TRUE(reply.has_value()) << "replies so far: " << reply_ids.size();
    reply_ids.push_back((*reply)["id"].get<int>());
  }
  EXPECT_EQ(reply_ids, (std::vector<int>{1, 2}));

  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
  EXPECT_TRUE(wait_for_log("[extensions] [ext.stuck] Extension did not stop in time", 0ms));
  EXPECT_TRUE(wait_for_log("[main] Ending the process without teardown", 0ms));
}

// Extensions whose code never returns where the stop used to miss it: a finalizer that loops as
// the state closes (run by the garbage collector, outside the interrupt hook) and a loop in pcalls
// that each loop on, 120,000 calls deep (where the hook walked the whole stack at every
// instruction). Switching two off, refreshing the plugins and deleting one are each answered, the
// threads of those stopped end rather than being left behind, and SIGTERM ends Core.
TEST_F(ExtensionBlackboxTest, FinalizersAndDeepRecursionEndAtSwitchOffRefreshDeleteAndShutdown) {
  for (const std::string id : {"ext.off", "ext.deleted", "ext.kept"}) {
    add_extension(id, "print('loaded " + id + R"(')
G = setmetatable({}, { __gc = function() while true do end end })
return {}
)");
  }
  add_extension("ext.deep", std::string(kDeepLoopingRecursion) + R"(return { on_start = function() deep(120000) end }
)");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  for (const std::string said : {"loaded ext.off", "loaded ext.deleted", "loaded ext.kept", "deep at the bottom"}) {
    ASSERT_TRUE(wait_for_log(said)) << said << "\n" << core->stderr_text();
  }
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok());
  EXPECT_TRUE(
      call(client, "set_extension_plugins_enabled", {{"pluginIds", {"ext.off", "ext.deep"}}, {"enabled", false}})
          .is_null());
  EXPECT_TRUE(call(client, "refresh_plugins").is_null());
  EXPECT_TRUE(call(client, "delete_plugin", {{"pluginId", "ext.deleted"}}).is_null());
  for (const std::string id : {"ext.off", "ext.deep", "ext.deleted"}) {
    EXPECT_TRUE(threads_become(core->pid(), "ext-" + id, 0)) << "the thread of " << id << " goes on";
  }
  const auto records = log();
  EXPECT_FALSE(std::any_of(records.begin(), records.end(), [](const json& record) {
    return record.value("message", "").find("did not stop in time") != std::string::npos;
  })) << "a thread was left behind";

  client.close();
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

// An extension stuck in one C call while it loads is given up at the first refresh of the plugins,
// and that version is not started again until Core restarts: refreshing again and again keeps one
// thread stuck in it, and the log says so once.
TEST_F(ExtensionBlackboxTest, AnExtensionStuckAtLoadLeavesOneThreadHoweverOftenPluginsAreRefreshed) {
  add_extension("ext.stuck", R"(print("searching the text")
string.find(string.rep("a", 400), ".-.-.-.-b")
return {}
)");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(wait_for_log("searching the text")) << core->stderr_text();
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok());
  std::vector<long> took;
  for (int refresh = 0; refresh < 3; ++refresh) {
    const auto sent = std::chrono::steady_clock::now();
    send(client, refresh + 1, "refresh_plugins", json::object());
    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value()) << "refresh " << refresh << " did not answer";
    EXPECT_TRUE((*reply)["result"].is_null()) << reply->dump();
    took.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()));
  }
  // A start of the extension would print within moments.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(threads_become(core->pid(), "ext-ext.stuck", 1)) << "not one thread of the extension";
  const size_t stuck = threads_named(core->pid(), "ext-ext.stuck");
  const size_t threads = thread_names(core->pid()).size();
  const double cores = cores_busy(core->pid(), 1s);
  std::cout << "[ figures  ] after 3 refreshes with an extension stuck at load: " << threads << " threads, " << stuck
            << " of the extension, " << cores << " cores busy; refreshes took " << took[0] << ", " << took[1] << ", "
            << took[2] << " ms" << std::endl;
  const std::string held =
      "[plugins] Plugin is stuck in a call that does not return; it is not started again until Core restarts or "
      "another version of it is installed";
  EXPECT_TRUE(wait_for_log(held));
  const auto records = log();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const json& record) {
                            return record.value("message", "").find("searching the text") != std::string::npos;
                          }),
            1)
      << "the extension was started again";
  const auto line = find_message(records, held);
  ASSERT_TRUE(line) << "the hold was not logged";
  EXPECT_EQ(records[*line]["kv"]["plugin"], "ext.stuck") << records[*line].dump();
  EXPECT_EQ(records[*line]["kv"]["hook"], "entry script") << records[*line].dump();
  EXPECT_FALSE(find_message(records, held, *line + 1)) << "said more than once";

  client.close();
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

// A plugin that prints without pause, with standard error redirected to a file: the file grows
// by far less than 2 MB a second. Every line of the plugin's is cut short, the lines over its
// share are left out, and core.log says how many.
TEST_F(ExtensionBlackboxTest, APluginPrintingWithoutPauseCannotFloodStandardError) {
  // Lines far too long, and lines too many.
  add_extension("ext.loud", R"(local long = string.rep("x", 1048576)
local line = string.rep("y", 4000)
while true do
  print(long)
  for i = 1, 200 do print(line) end
end
)");
  const fs::path stderr_file = dir_ / "stderr.txt";
  CoreProcess core(folder_args(), {"sh", "-c", "exec \"$@\" 2>\"$0\"", stderr_file.string()});
  auto port_line = core.read_stdout_line();
  ASSERT_TRUE(port_line) << test_support::read_file(stderr_file).substr(0, 2000);
  auto stderr_bytes = [&] {
    std::error_code ec;
    const auto size = fs::file_size(stderr_file, ec);
    return ec ? uintmax_t{0} : size;
  };
  ASSERT_TRUE(wait_for_log("[extensions] [ext.loud] xxx"));

  // A measurement over a fixed window: the flood runs all the while.
  const auto from = stderr_bytes();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto grown = stderr_bytes() - from;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("stderr_bytes_per_second", std::to_string(static_cast<double>(grown) / seconds));
  EXPECT_LT(static_cast<double>(grown), 2e6 * seconds) << grown << " bytes in " << seconds << " s";
  EXPECT_TRUE(wait_for_log("\"dropped\":")) << "a count of the lines left out";

  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(), 0);
  for (const auto& record : log()) {
    if (record.value("message", "").starts_with("[extensions] [ext.loud]")) {
      ASSERT_LT(record.dump().size(), 20000u) << "a line of the plugin's is cut short";
    }
  }
}

// A user's changes to an extension's device while the settings folder is full: a rebind keeps
// them, the device switched off and on comes back with them, and a shutdown right after room is
// made writes them, though the extension's devices go before the last saves.
TEST_F(ExtensionBlackboxTest, ChangesWaitingForAFullDiskOutliveRebindsDeparturesAndShutdown) {
  SmallDisk disk;
  if (auto error = disk.mount(config_dir(), 2 << 20); !error.empty()) {
    GTEST_SKIP() << "no private mount namespace for a small disk: " << error;
  }
  add_extension("ext.lamp", R"(return {
    on_start = function()
      ext.register_device({controller_port = "lamp", model = "Lamp", serial_id = "L1",
                           outputs = {{id = "o", leds_count = 3}}})
    end,
  })");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok());
  // The lamp's nickname as clients see it; empty while the lamp is not there.
  auto nickname = [&] {
    for (const auto& device : call(client, "get_devices")) {
      if (device.value("port", "") == "lamp") return device.value("nickname", "");
    }
    return std::string();
  };
  auto lamp_there = [&] {
    for (const auto& device : call(client, "get_devices")) {
      if (device.value("port", "") == "lamp") return true;
    }
    return false;
  };
  ASSERT_TRUE(test_support::eventually(lamp_there)) << core->stderr_text();
  ASSERT_TRUE(call(client, "set_device_nickname", {{"port", "lamp"}, {"nickname", "Desk"}}).is_null());
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(config_dir() / "devices")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  auto stored_nickname = [&] {
    auto parsed = json::parse(test_support::read_file(files[0]), nullptr, false);
    return parsed.is_object() ? parsed.value("/device/nickname"_json_pointer, "") : "";
  };
  ASSERT_EQ(stored_nickname(), "Desk");

  disk.fill();
  ASSERT_TRUE(call(client, "set_device_nickname", {{"port", "lamp"}, {"nickname", "Shelf"}}).is_null());
  EXPECT_TRUE(call(client, "set_device_controller", {{"port", "lamp"}, {"controllerId", nullptr}}).is_null());
  EXPECT_EQ(nickname(), "Shelf") << "after the rebind";

  ASSERT_TRUE(
      call(client, "set_extension_plugins_enabled", {{"pluginIds", {"ext.lamp"}}, {"enabled", false}}).is_null());
  ASSERT_TRUE(test_support::eventually([&] { return !lamp_there(); }));
  ASSERT_TRUE(
      call(client, "set_extension_plugins_enabled", {{"pluginIds", {"ext.lamp"}}, {"enabled", true}}).is_null());
  ASSERT_TRUE(test_support::eventually(lamp_there));
  EXPECT_EQ(nickname(), "Shelf") << "switched off and on";
  EXPECT_EQ(stored_nickname(), "Desk");

  disk.make_room();
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
  EXPECT_EQ(stored_nickname(), "Shelf");
  EXPECT_FALSE(wait_for_log("[config] Pending save dropped", 0ms));
  EXPECT_FALSE(wait_for_log("dropped at shutdown", 0ms));
}

// Sleeps far longer than any clock counts: each lasts until the extension is switched off, which
// ends it at once, and none overflows on its way to a deadline.
TEST_F(ExtensionBlackboxTest, SleepsBeyondTheClockLastUntilTheSwitchOff) {
  const std::vector<std::pair<std::string, std::string>> sleeps = {
      {"ext.s62", "2^62"}, {"ext.s60", "2^60"}, {"ext.s13", "10^13"}, {"ext.smax", "math.maxinteger"}};
  json ids = json::array();
  for (const auto& [id, ms] : sleeps) {
    add_extension(id, "print('asleep')\next.sleep(" + ms + ")\nprint('awake early')\nreturn {}\n");
    ids.push_back(id);
  }
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  for (const auto& [id, ms] : sleeps) {
    ASSERT_TRUE(wait_for_log("[extensions] [" + id + "] asleep")) << ms << "\n" << core->stderr_text();
  }
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok()) << core->stderr_text();
  EXPECT_TRUE(call(client, "set_extension_plugins_enabled", {{"pluginIds", ids}, {"enabled", false}}).is_null());
  for (const auto& [id, ms] : sleeps) {
    EXPECT_TRUE(wait_for_log("[extensions] [" + id + "] Extension stopped")) << ms;
    EXPECT_FALSE(wait_for_log("[extensions] [" + id + "] awake early", 0ms)) << ms;
  }
  EXPECT_TRUE(call(client, "get_plugins").contains("extensions"));
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

// An extension that keeps every file it opens, 30,000 of them: it is refused past its own bound,
// and Core keeps the descriptors it needs to serve new clients and save its settings.
TEST_F(ExtensionBlackboxTest, AnExtensionHoldingFilesLeavesCoreItsDescriptors) {
  add_extension("ext.hoard", R"(held = {}
for i = 1, 30000 do
  local f, err = io.open('/dev/null')
  if not f then print('refused: ' .. err) break end
  held[#held + 1] = f
end
print('holding ' .. #held .. ' files')
return {}
)");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(wait_for_log("files")) << core->stderr_text();
  const size_t descriptors = open_descriptors(core->pid());
  std::cout << "[ figures  ] descriptors of Core with the extension holding its files: " << descriptors << "\n";
  EXPECT_LT(descriptors, 2000u);
  EXPECT_TRUE(wait_for_log("refused: /dev/null: Too many open files", 0ms));
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok());
  EXPECT_TRUE(call(client, "get_plugins").contains("extensions"));
  ASSERT_TRUE(
      call(client, "set_extension_plugins_enabled", {{"pluginIds", {"ext.hoard"}}, {"enabled", false}}).is_null());
  EXPECT_NE(test_support::read_file(config_dir() / "plugins.json").find("ext.hoard"), std::string::npos);
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

// An extension (no permission) that registers 1,000 devices of 10 LEDs in one loop, with a client
// connected all the while: Core's memory stays within a few hundred MiB, the change reaches the
// client as a few announcements rather than one whole list per device, and Core answers.
TEST_F(ExtensionBlackboxTest, AnExtensionRegisteringAThousandDevicesCostsBoundedMemory) {
#ifdef __SANITIZE_ADDRESS__
  // Its memory says nothing there (see below), and a registration costs it several times as much:
  // fewer devices still show the client kept connected and the list announced whole.
  constexpr size_t kDevices = 250;
#else
  constexpr size_t kDevices = 1000;
#endif
  add_extension("ext.many", "local count = " + std::to_string(kDevices) + R"(
return {
  on_start = function()
    for i = 1, count do
      ext.register_device({controller_port = 'many-' .. i, model = 'Strip', serial_id = 'S' .. i,
                           outputs = {{id = 'o', leds_count = 10}}})
    end
    print('registered them all')
  end,
})");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok());
  const size_t before = resident_bytes(core->pid());
  // The client reads as the devices come, until the list holds them all.
  size_t announced = 0;
  for (bool all = false; !all;) {
    auto text = client.read_text();
    ASSERT_TRUE(text.has_value()) << "the client stays connected; announcements so far: " << announced;
    if (text->find(R"("event":"devices-changed"})") == std::string::npos) continue;
    ++announced;
    all = json::parse(*text)["params"]["data"].size() == kDevices;
  }
  ASSERT_TRUE(wait_for_log("registered them all")) << core->stderr_text();
  EXPECT_EQ(call(client, "get_devices").size(), kDevices);
  const size_t after = resident_bytes(core->pid());
  std::cout << "[ figures  ] resident memory before and after " << kDevices << " devices: " << (before >> 20)
            << " MiB, " << (after >> 20) << " MiB; " << announced << " announcements of the list\n";
#ifndef __SANITIZE_ADDRESS__
  // Under AddressSanitizer freed blocks stay resident in its quarantine (256 MiB) and every block
  // carries shadow memory: the figure says nothing of what Core keeps.
  EXPECT_LT(after, size_t{300} << 20);
#endif
  ASSERT_TRUE(
      call(client, "set_extension_plugins_enabled", {{"pluginIds", {"ext.many"}}, {"enabled", false}}).is_null());
  EXPECT_TRUE(test_support::eventually([&] { return call(client, "get_devices").empty(); }));
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

// An extension that sends 100 KB page messages and notifications without pause: a client that
// reads stays connected and answered, and the log says once that the extension's events were
// dropped past its budget.
TEST_F(ExtensionBlackboxTest, AnExtensionsFloodOfEventsCostsNoReadingClientItsConnection) {
  add_extension("ext.chatty", R"(local s = string.rep('x', 100000)
print('chatting')
while true do
  ext.page_emit({s = s})
  ext.notify('t', s)
end
)");
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(wait_for_log("chatting")) << core->stderr_text();
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port).ok());
  size_t events_read = 0;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> events;
    const json request = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "get_plugins"}, {"params", json::object()}};
    ASSERT_TRUE(client.send_text(request.dump())) << "request " << i;
    ASSERT_TRUE(client.read_reply(test_support::kHangGuard, &events).has_value()) << "request " << i;
    events_read += events.size();
    std::this_thread::sleep_for(50ms);
  }
  std::cout << "[ figures  ] events read by the client over 20 requests: " << events_read << "\n";
  EXPECT_FALSE(wait_for_log("[ws] Client is not reading its frames", 0ms));
  EXPECT_TRUE(wait_for_log("[extensions] [ext.chatty] Events past the extension's budget are dropped"));
  core->signal(SIGTERM);
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
}

}  // namespace
}  // namespace blackbox
