// LuaController: frames, on_tick, LED-count changes, creation outcomes, HID interface grouping
// and the host table.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "plugin/controller/controller_fixture.h"
#include "support/blocking_fifo.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/fake_hid.h"

namespace {

using manager::inventory::DiscoveredPort;
using plugin::controller::MatchProtocol;
using plugin::controller::runtime::ControllerRuntimeServices;
using plugin::controller::runtime::CreateOutcome;
using plugin::controller::runtime::Declined;
using plugin::controller::runtime::LuaController;
using resource::controller::Rgb;
using test_support::SerialController;

constexpr const char* kTwoOutputs =
    "device:add_output('a', 2)\n"
    "device:add_output('b', 1)\n"
    "return { on_tick = function(dt)\n"
    "  device:write(device:get_rgb_bytes('a') .. device:get_rgb_bytes('b'))\n"
    "  local c = device:get_colors('a')\n"
    "  device:write(#c)\n"
    "end }\n";

TEST(LuaControllerUpdate, FramesAreMatchedCutAndPadded) {
  SerialController plugin(kTwoOutputs);
  ASSERT_TRUE(plugin.controller);
  resource::controller::Frame frame{
      {"a", Rgb{1, 1, 1, 2, 2, 2}},
      {"zzz", Rgb{9, 9, 9}},
      {"a", Rgb{10, 11, 12, 13, 14, 15, 16, 17, 18}},
  };
  auto status = plugin.controller->update(frame);
  ASSERT_TRUE(status.ok()) << status.error();
  // 'a' from the later pair cut to 2 LEDs, 'b' missing and so black, then #get_colors('a').
  EXPECT_EQ(plugin.written(), (std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 0, 0, 0, 6}));

  plugin.log->written.clear();
  ASSERT_TRUE(plugin.controller->update({{"b", Rgb{7, 8, 9}}, {"a", Rgb{1, 2, 3}}}).ok());
  EXPECT_EQ(plugin.written(), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 7, 8, 9, 6}));
}

TEST(LuaControllerUpdate, OnTickGetsZeroFirstThenTheElapsedSeconds) {
  SerialController plugin(
      "device:add_output('a', 1)\n"
      "function on_tick() device:write(99) end\n"
      "return { on_tick = function(dt)\n"
      "  assert(math.type(dt) == 'float')\n"
      "  device:write(dt == 0 and 0 or (dt > 0 and 1 or 2))\n"
      "end }\n");
  ASSERT_TRUE(plugin.controller);
  ASSERT_TRUE(plugin.controller->update({}).ok());
  ASSERT_TRUE(plugin.controller->update({}).ok());
  // The global on_tick (outside the module table) is never called.
  EXPECT_EQ(plugin.written(), (std::vector<uint8_t>{0, 1}));
}

TEST(LuaControllerUpdate, WithoutOnTickTheColoursAreStillStored) {
  for (const char* module : {"{}", "{ on_tick = 5 }"}) {
    SerialController plugin(fmt::format("device:add_output('a', 2)\nreturn {}\n", module));
    ASSERT_TRUE(plugin.controller);
    ASSERT_TRUE(plugin.controller->update({{"a", Rgb{1, 2, 3}}}).ok());
    auto guard = plugin.controller->state().lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->frame_colors.at("a"), (Rgb{1, 2, 3, 0, 0, 0})) << module;
  }
}

TEST(LuaControllerUpdate, ScriptErrorsFailThatUpdateOnly) {
  SerialController plugin(
      "device:add_output('a', 1)\nlocal n = 0\n"
      "return { on_tick = function() n = n + 1; if n == 1 then error('first tick broke') end end }\n");
  ASSERT_TRUE(plugin.controller);
  auto first = plugin.controller->update({});
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("first tick broke"), std::string::npos) << first.error();
  EXPECT_TRUE(plugin.controller->update({}).ok());
}

TEST(LuaControllerUpdate, SerialTickGoesOutAsOneWriteAndAFailedTickSendsNothing) {
  SerialController plugin(
      "device:add_output('a', 1)\nlocal n = 0\n"
      "return { on_tick = function()\n"
      "  n = n + 1\n"
      "  device:write({0xA5, n})\n"
      "  if n == 2 then error('cut off') end\n"
      "  if n == 3 then device:read(1, 5) end\n"
      "  device:write(device:get_rgb_bytes('a'))\n"
      "end }\n");
  ASSERT_TRUE(plugin.controller);
  ASSERT_TRUE(plugin.controller->update({{"a", Rgb{1, 2, 3}}}).ok());
  EXPECT_FALSE(plugin.controller->update({{"a", Rgb{4, 5, 6}}}).ok());
  // A read sends what the tick wrote before it, so a request goes out before its answer.
  ASSERT_TRUE(plugin.controller->update({{"a", Rgb{7, 8, 9}}}).ok());
  std::lock_guard lock(plugin.log->mutex);
  EXPECT_EQ(plugin.log->writes, (std::vector<std::vector<uint8_t>>{{0xA5, 1, 1, 2, 3}, {0xA5, 3}, {7, 8, 9}}));
}

TEST(LuaControllerUpdate, TurnOffSendsBlackOfEveryOutput) {
  SerialController plugin(kTwoOutputs);
  ASSERT_TRUE(plugin.controller);
  ASSERT_TRUE(plugin.controller->update({{"a", Rgb{5, 5, 5, 5, 5, 5}}}).ok());
  plugin.log->written.clear();
  ASSERT_TRUE(plugin.controller->turn_off().ok());
  EXPECT_EQ(plugin.written(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 6}));
}

TEST(LuaControllerOutputs, SetOutputLedCount) {
  SerialController plugin(
      "device:add_output('fixed', 10)\n"
      "device:add_output({id = 'range', capabilities = {editable = true, min_total_leds = 10, max_total_leds = 100}})\n"
      "device:add_output({id = 'set', size = 20, capabilities = {editable = true, min_total_leds = 10,\n"
      "  max_total_leds = 40, allowed_total_leds = {20, 30, 200}}})\n"
      "return {}\n");
  ASSERT_TRUE(plugin.controller);
  struct Case {
    const char* output;
    uint64_t count;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"nope", 5, "Output 'nope' not found"},
      {"fixed", 10, "Output 'fixed' does not allow editing LED count"},
      {"range", 9, "LED count 9 out of range [10, 100]"},
      {"range", 101, "LED count 101 out of range [10, 100]"},
      {"range", 10, ""},
      {"range", 100, ""},
      {"set", 25, "LED count 25 is not in allowed set: [20, 30, 200]"},
      {"set", 200, "LED count 200 out of range [10, 40]"},
      {"set", 30, ""},
  };
  for (const auto& c : cases) {
    auto status = plugin.controller->set_output_led_count(c.output, c.count);
    if (*c.error == '\0') {
      ASSERT_TRUE(status.ok()) << c.output << " " << c.count << ": " << status.error();
      for (const auto& output : plugin.controller->outputs()) {
        if (output.id == c.output) {
          EXPECT_EQ(output.leds_count, c.count);
        }
      }
    } else {
      ASSERT_FALSE(status.ok()) << c.output << " " << c.count;
      EXPECT_EQ(status.error(), c.error);
    }
  }
  EXPECT_EQ(plugin.controller->update_output("range", 10, std::nullopt).error(),
            "Controller does not support output updates");
}

TEST(LuaControllerLifecycle, OnShutdownRunsWhenTheControllerGoes) {
  SerialController plugin("device:add_output('a', 1)\nreturn { on_shutdown = function() device:write('bye') end }\n");
  ASSERT_TRUE(plugin.controller);
  EXPECT_TRUE(plugin.controller->shutdown().ok());
  EXPECT_TRUE(plugin.written().empty());
  plugin.controller.reset();
  EXPECT_EQ(plugin.written(), (std::vector<uint8_t>{'b', 'y', 'e'}));
}

TEST(LuaControllerLifecycle, InitialIdentityOfASerialPort) {
  DiscoveredPort port = test_support::serial_port("/dev/ttyUSB3");
  port.manufacturer = "QinHeng";
  port.usb_vid = 0x1a86;
  port.usb_pid = 0x7523;
  port.usb_interface = 0;
  SerialController plugin(
      "assert(device:controller_port() == '/dev/ttyUSB3')\n"
      "assert(device:vendor_id() == 0x1a86 and device:product_id() == 0x7523 and device:interface_number() == 0)\n"
      "device:add_output('a', 1)\nreturn {}\n",
      port);
  ASSERT_TRUE(plugin.controller);
  EXPECT_EQ(plugin.controller->manufacturer(), "QinHeng");
  EXPECT_EQ(plugin.controller->model(), "Name of test.serial") << "no USB product text: the plugin name";
  EXPECT_EQ(plugin.controller->description(), "Name of test.serial");
  EXPECT_EQ(plugin.controller->serial_id(), "");
  EXPECT_EQ(plugin.controller->device_path(), "/dev/ttyUSB3");
  EXPECT_EQ(plugin.controller->controller_id(), "test.serial");
  EXPECT_EQ(plugin.controller->plugin_id(), "test.serial");
  EXPECT_EQ(plugin.controller->device_type(), manager::DeviceType::Light);
}

// What one creation gave: "created", "declined" or the failure text.
std::string outcome_text(CreateOutcome outcome) {
  if (std::holds_alternative<Declined>(outcome)) return "declined";
  if (auto* failed = std::get_if<common::Error>(&outcome)) return failed->message;
  return "created";
}

TEST(LuaControllerCreation, Outcomes) {
  auto& log = test_support::capture_log();
  struct Case {
    const char* script;
    const char* outcome;  // "created", "declined", or a text the failure contains
    bool validate_log = false;
  };
  const Case cases[] = {
      {"device:add_output('a', 1)\n", "to table"},
      {"device:add_output('a', 1)\nreturn 5\n", "to table"},
      {"device:add_output('a', 1)\nreturn {}\n", "created"},
      {"return { on_init = function() device:add_output('a', 1) end }\n", "created"},
      {"device:add_output('a', 1)\nreturn { on_validate = function() return nil end }\n", "declined"},
      {"device:add_output('a', 1)\nreturn { on_validate = function() return false end }\n", "declined"},
      {"device:add_output('a', 1)\nreturn { on_validate = function() end }\n", "declined"},
      {"device:add_output('a', 1)\nreturn { on_validate = function() return 0 end }\n", "created"},
      {"device:add_output('a', 1)\nreturn { on_validate = function() return '' end }\n", "created"},
      {"device:add_output('a', 1)\nreturn { on_validate = 'yes' }\n", "created"},
      {"device:add_output('a', 1)\nreturn { on_validate = function() error('probe broke') end }\n", "declined", true},
      {"return { on_init = function() error('init broke') end }\n", "init broke"},
      {"return {}\n", "Controller plugin did not register any outputs"},
      {"return { on_init = function() end }\n", "Controller plugin did not register any outputs"},
      {"syntax error here (\n", "syntax error"},
      {"error('load broke')\n", "load broke"},
      {"assert(device:controller_port() == '/dev/ttyTEST0')\nassert(host.system == nil)\n"
       "assert(type(host.log) == 'function')\ndevice:add_output('a', 1)\nreturn {}\n",
       "created"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto entry = test_support::controller_plugin(dir / "p", "test.outcome", c.script);
    log.take_entries();
    auto text = outcome_text(plugin::controller::runtime::create_lua_controller_on(
        entry, test_support::serial_port(),
        std::make_unique<test_support::RecordingSerial>(std::make_shared<test_support::SerialLog>()), {}));
    EXPECT_NE(text.find(c.outcome), std::string::npos) << c.script << "\ngave: " << text;
    bool logged = false;
    for (const auto& e : log.take_entries()) {
      if (e.message != "[plugins] Controller plugin validate failed") continue;
      logged = true;
      EXPECT_EQ(e.level, logger::Level::Debug);
      EXPECT_EQ(e.fields.at("plugin"), "test.outcome");
      EXPECT_EQ(e.fields.at("port"), "/dev/ttyTEST0");
      EXPECT_NE(e.fields.at("err").find("probe broke"), std::string::npos);
    }
    EXPECT_EQ(logged, c.validate_log) << c.script;
  }
}

TEST(LuaControllerCreation, ProtocolsThatDoNotFitThePortAreDeclined) {
  test_support::TempDir dir;
  DiscoveredPort hid_port{DiscoveredPort::Kind::Hid, "hid-path"};
  hid_port.raw_path = "/dev/hidraw-none";
  const std::pair<MatchProtocol, DiscoveredPort> cases[] = {
      {MatchProtocol::Usb, test_support::serial_port("/nonexistent/tty")},
      {MatchProtocol::Mdns, test_support::serial_port("/nonexistent/tty")},
      {MatchProtocol::Hid, test_support::serial_port("/nonexistent/tty")},
      {MatchProtocol::Serial, hid_port},
      {MatchProtocol::Usb, hid_port},
  };
  for (const auto& [protocol, port] : cases) {
    auto entry = test_support::controller_plugin(dir / "p", "test.kind", "error('never run')", protocol);
    EXPECT_EQ(outcome_text(plugin::controller::runtime::create_lua_controller(entry, port, {})), "declined");
  }
}

TEST(LuaControllerCreation, HostTableCarriesTheBrandAndSystemOnlyWithPermission) {
  test_support::TempDir dir;
  const char* script =
      "assert(host.oem.id == 'tevra')\n"
      "assert(host.oem.device.hid.max_leds == 290)\n"
      "assert(host.oem.device.serial.max_leds_default == nil)\n"
      "assert(type(host.oem.device.serial.model_families) == 'table')\n"
      "assert(host.oem.cdn.device_image_base_url:sub(1, 8) == 'https://')\n"
      "assert(type(host.system) == 'table' and host.system.os == 'test-os')\n"
      "device:add_output('a', 1)\nreturn {}\n";
  auto entry = test_support::controller_plugin(dir / "p", "test.host", script, MatchProtocol::Serial, {"system:info"});
  ControllerRuntimeServices services;
  services.push_system_info = [](lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "test-os");
    lua_setfield(L, -2, "os");
  };
  EXPECT_EQ(
      outcome_text(plugin::controller::runtime::create_lua_controller_on(
          entry, test_support::serial_port(),
          std::make_unique<test_support::RecordingSerial>(std::make_shared<test_support::SerialLog>()), services)),
      "created");
}

struct Pty {
  Pty() { EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  speed_t speed() const {
    termios tio{};
    EXPECT_EQ(::tcgetattr(slave, &tio), 0);
    return ::cfgetospeed(&tio);
  }
  int master = -1;
  int slave = -1;
  char name[128] = {};
};

TEST(LuaControllerCreation, SerialPortsOpenAtTheirBaudRate) {
  test_support::TempDir dir;
  struct Case {
    std::optional<uint32_t> baud;
    speed_t expected;
  };
  for (const auto& c : {Case{std::nullopt, B115200}, Case{9600, B9600}}) {
    Pty pty;
    auto entry = test_support::controller_plugin(dir / "p", "test.baud", "device:add_output('a', 1)\nreturn {}\n");
    entry.match.baud_rate = c.baud;
    auto controller = test_support::take_created(
        plugin::controller::runtime::create_lua_controller(entry, test_support::serial_port(pty.name), {}));
    ASSERT_TRUE(controller);
    EXPECT_EQ(pty.speed(), c.expected);
  }
  auto entry = test_support::controller_plugin(dir / "p", "test.baud", "device:add_output('a', 1)\nreturn {}\n");
  auto missing = outcome_text(
      plugin::controller::runtime::create_lua_controller(entry, test_support::serial_port("/nonexistent/tty0"), {}));
  EXPECT_EQ(missing, "No such file or directory");
}

// Hooks that never return ----------------------------------------------------------------------

TEST(LuaControllerHooks, AHookThatNeverReturnsIsStoppedAtTheTimeLimitAndLogged) {
  using namespace std::chrono_literals;
  auto& log = test_support::capture_log();
  struct Case {
    const char* hook;
    const char* script;
    const char* outcome;  // of the creation: "created", "declined", or a text the failure contains
  };
  const Case cases[] = {
      {"entry script", "while true do end\n", "time limit exceeded"},
      {"on_validate", "device:add_output('a', 1)\nreturn { on_validate = function() while true do end end }\n",
       "declined"},
      {"on_init", "return { on_init = function() device:add_output('a', 1) while true do end end }\n",
       "time limit exceeded"},
      {"on_tick", "device:add_output('a', 1)\nreturn { on_tick = function() while true do end end }\n", "created"},
      // A script cannot catch the interruption and carry on.
      {"on_tick",
       "device:add_output('a', 1)\n"
       "return { on_tick = function() while true do pcall(function() while true do end end) end end }\n",
       "created"},
      {"on_shutdown", "device:add_output('a', 1)\nreturn { on_shutdown = function() while true do end end }\n",
       "created"},
  };
  // on_tick has its own, shorter limit; the calls that run once per device share the other.
  ControllerRuntimeServices services;
  services.hook_time_limit = 50ms;
  services.lifecycle_time_limit = 80ms;
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto entry = test_support::controller_plugin(dir / "p", "test.endless", c.script);
    log.take_entries();
    auto outcome = plugin::controller::runtime::create_lua_controller_on(
        entry, test_support::serial_port(),
        std::make_unique<test_support::RecordingSerial>(std::make_shared<test_support::SerialLog>()), services);
    if (auto* created = std::get_if<std::unique_ptr<LuaController>>(&outcome)) {
      auto ticked = (*created)->update({});
      EXPECT_EQ(ticked.ok(), std::string(c.hook) != "on_tick") << c.script;
      if (!ticked.ok()) {
        EXPECT_NE(ticked.error().find("time limit exceeded"), std::string::npos) << ticked.error();
      }
      created->reset();
      EXPECT_STREQ(c.outcome, "created") << c.script;
    } else {
      auto text = outcome_text(std::move(outcome));
      EXPECT_NE(text.find(c.outcome), std::string::npos) << c.script << "\ngave: " << text;
    }
    int stopped = 0;
    for (const auto& e : log.take_entries()) {
      if (e.message != "[plugins] Controller plugin hook did not return in time and was stopped") continue;
      ++stopped;
      EXPECT_EQ(e.level, logger::Level::Warn);
      EXPECT_EQ(e.fields.at("hook"), c.hook);
      EXPECT_EQ(e.fields.at("plugin"), "test.endless");
      EXPECT_EQ(e.fields.at("port"), "/dev/ttyTEST0");
      EXPECT_EQ(e.fields.at("limit_ms"), std::string(c.hook) == "on_tick" ? "50" : "80");
    }
    EXPECT_EQ(stopped, 1) << c.script;
  }
}

// A board that resets when its port opens greets a second or two later. With the limits Core
// runs with, a script that waits 1.5 s for that greeting in on_init and then goes on gets its
// device; the same wait in on_tick is still cut.
TEST(LuaControllerHooks, ASlowGreetingFitsTheLimitOfTheCallsThatRunOncePerDevice) {
  test_support::TempDir dir;
  Pty pty;
  const std::string greet = "local greeting = device:read(8, 1500)\nfor i = 1, 100000 do end\n";
  struct Case {
    std::string hook;
    std::string outcome;  // of the creation, then "ticked" or the tick's error when created
  };
  const Case cases[] = {{"on_init", "created ticked"}, {"on_tick", "created cut"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    const std::string script = "device:add_output('a', 1)\nreturn { " + c.hook + " = function()\n" + greet + "end }\n";
    auto entry = test_support::controller_plugin(dir / "p", "test.greeting", script);
    auto outcome = plugin::controller::runtime::create_lua_controller(entry, test_support::serial_port(pty.name), {});
    auto* created = std::get_if<std::unique_ptr<LuaController>>(&outcome);
    ASSERT_TRUE(created) << outcome_text(std::move(outcome));
    auto ticked = (*created)->update({});
    const std::string result = ticked.ok()                                                       ? "ticked"
                               : ticked.error().find("time limit exceeded") != std::string::npos ? "cut"
                                                                                                 : ticked.error();
    EXPECT_EQ("created " + result, c.outcome);
  }
}

// A script waiting on its device holds the transport only: what the controller says about the
// device stays readable (a serial read with a long time-out must not hold up device records).
TEST(LuaControllerHooks, TheDeviceIsDescribedWhileTheScriptWaitsForIt) {
  test_support::TempDir dir;
  Pty pty;
  // The read waits for a reply until the test sends it (its time-out only ends a hang).
  const auto script = fmt::format(
      "device:add_output('a', 1)\n"
      "return {{ on_tick = function() device:write('r') device:read(3, {}) end }}\n",
      std::chrono::milliseconds(test_support::kHangGuard).count());
  auto entry = test_support::controller_plugin(dir / "p", "test.slow", script);
  auto controller = test_support::take_created(
      plugin::controller::runtime::create_lua_controller(entry, test_support::serial_port(pty.name), {}));
  ASSERT_TRUE(controller);
  std::atomic<pid_t> tick_tid{0};
  std::atomic<bool> ticked{false};
  std::thread tick([&] {
    tick_tid = gettid();
    EXPECT_TRUE(controller->update({}).ok());
    ticked = true;
  });
  // The script has written its byte and goes on to wait for a reply: its thread sits in the
  // port's poll.
  char byte = 0;
  EXPECT_EQ(::read(pty.master, &byte, 1), 1);
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream syscall(fmt::format("/proc/self/task/{}/syscall", tick_tid.load()));
    long number = -1;
    return syscall >> number && (number == SYS_poll || number == SYS_ppoll);
  })) << "the script never waited in its read";

  auto controller_id = controller->controller_id();
  auto outputs = controller->outputs();
  // A description that waited for the script would come only once its read had given up.
  EXPECT_FALSE(ticked.load()) << "the description waited for the tick";
  EXPECT_EQ(::write(pty.master, "abc\n", 4), 4);
  tick.join();
  EXPECT_EQ(controller_id, "test.slow");
  EXPECT_EQ(outputs.size(), 1u);
}

// The plugin's controller on the pseudo-terminal, created on a thread of its own as the inventory
// does: the calls that run once per device are cut at `lifecycle` (on_tick at 50 ms), and a
// thread given up on `grace` past a call's limit is counted in `left_behind`.
std::unique_ptr<resource::controller::Controller> create_bounded(
    const plugin::controller::registry::ControllerPluginEntry& entry, const Pty& pty,
    std::chrono::milliseconds lifecycle, std::chrono::milliseconds grace,
    const std::shared_ptr<common::LeftBehindThreads>& left_behind) {
  ControllerRuntimeServices services;
  services.hook_time_limit = std::chrono::milliseconds(50);
  services.lifecycle_time_limit = lifecycle;
  services.stuck_grace = grace;
  services.left_behind = left_behind;
  return plugin::controller::runtime::create_controller_from_plugins(std::vector{entry}, {},
                                                                     test_support::serial_port(pty.name), services);
}

// A hook stuck in one call that no interrupt reaches (a read of a pipe nobody writes, like a C
// function that backtracks for minutes): creating or releasing the controller gives its thread up
// past the hook's limit and the grace, and the thread ends by itself once the call returns.
TEST(LuaControllerHooks, AHookStuckInOneCallIsGivenUpPastItsLimit) {
  using namespace std::chrono_literals;
  auto& log = test_support::capture_log();
  struct Case {
    const char* hook;
    const char* script;  // {} is the pipe's path
    bool created;
    const char* line;
  };
  const Case cases[] = {
      {"on_validate",
       "device:add_output('a', 1)\nreturn {{ on_validate = function() io.open([[{}]]):read('a') return true end }}\n",
       false, "[plugins] Controller plugin did not finish creating its controller in time; its thread is left behind"},
      {"on_shutdown",
       "device:add_output('a', 1)\nreturn {{ on_shutdown = function() io.open([[{}]]):read('a') end }}\n", true,
       "[plugins] Controller plugin did not shut down in time; its thread is left behind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    test_support::TempDir dir;
    test_support::BlockingFifo fifo(dir / "fifo");
    ASSERT_TRUE(fifo.created());
    Pty pty;
    auto entry = test_support::controller_plugin(dir / "p", "test.stuck",
                                                 fmt::format(fmt::runtime(c.script), fifo.path().string()));
    auto left_behind = std::make_shared<common::LeftBehindThreads>();
    log.take();
    auto controller = create_bounded(entry, pty, 50ms, 100ms, left_behind);
    EXPECT_EQ(controller != nullptr, c.created);
    controller.reset();
    EXPECT_EQ(left_behind->running(), 1u);
    EXPECT_EQ(log.count(c.line), 1u);
    ASSERT_TRUE(fifo.release_reader());
    EXPECT_TRUE(test_support::eventually([&] { return left_behind->running() == 0; }))
        << "the thread left behind never ended";
  }
}

// A version of a plugin with a thread stuck in one of its calls is not started again: later scans
// pass it over at once, so however often a port is scanned one thread stays behind, and the log
// says so once, with the port the stuck call keeps open. Another version of the plugin is tried as
// before.
TEST(LuaControllerHooks, AVersionWithAThreadLeftBehindIsNotStartedAgain) {
  using namespace std::chrono_literals;
  auto& log = test_support::capture_log();
  test_support::TempDir dir;
  test_support::BlockingFifo fifo(dir / "fifo");
  ASSERT_TRUE(fifo.created());
  auto entry = test_support::controller_plugin(
      dir / "p", "test.stuck",
      fmt::format("device:add_output('a', 1)\n"
                  "return {{ on_validate = function() io.open([[{}]]):read('a') return true end }}\n",
                  fifo.path().string()));
  entry.info.version = "1.0.0";
  auto left_behind = std::make_shared<common::LeftBehindThreads>();
  log.take_entries();
  std::string first_port;
  for (int scan = 0; scan < 3; ++scan) {
    Pty pty;
    if (scan == 0) first_port = pty.name;
    EXPECT_EQ(create_bounded(entry, pty, 50ms, 100ms, left_behind), nullptr);
  }
  EXPECT_EQ(left_behind->running(), 1u) << "the version was started again";
  std::vector<test_support::CaptureLog::Entry> held;
  for (auto& record : log.take_entries()) {
    if (record.message.starts_with("[plugins] Plugin is stuck in a call that does not return")) {
      held.push_back(std::move(record));
    }
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, logger::Level::Warn);
  EXPECT_EQ(held[0].message,
            "[plugins] Plugin is stuck in a call that does not return; it is not started again until Core restarts "
            "or another version of it is installed; its port stays held until Core restarts");
  EXPECT_EQ(held[0].fields["plugin"], "test.stuck");
  EXPECT_EQ(held[0].fields["version"], "1.0.0");
  EXPECT_EQ(held[0].fields["hook"], "on_validate");
  EXPECT_EQ(held[0].fields["port"], first_port);
  EXPECT_TRUE(left_behind->holding_port(first_port)) << "the stuck call keeps the port it opened";

  auto next = entry;
  next.info.version = "1.1.0";
  Pty pty;
  EXPECT_EQ(create_bounded(next, pty, 50ms, 100ms, left_behind), nullptr);
  EXPECT_EQ(left_behind->running(), 2u) << "another version was not tried";
  // Both readers wait in open(); one writer's open and close ends them both.
  ASSERT_TRUE(fifo.release_reader());
  EXPECT_TRUE(test_support::eventually([&] { return left_behind->running() == 0; }))
      << "the threads left behind never ended";
}

// Hooks that take long but each stay within the limit of the calls that run once per device
// (here a read that waits for a greeting that never comes) are waited for, however long they take
// together and however short on_tick's own limit (50 ms) is: nothing is given up or left behind.
TEST(LuaControllerHooks, SlowHooksWithinTheirLimitAreWaitedFor) {
  using namespace std::chrono_literals;
  auto& log = test_support::capture_log();
  struct Case {
    const char* hooks;
    const char* script;
  };
  // Each read waits 400 ms; the limit is 600 ms, the grace 200 ms.
  const Case cases[] = {
      {"entry script, on_validate and on_init",
       "device:read(1, 400)\ndevice:add_output('a', 1)\n"
       "return { on_validate = function() device:read(1, 400) return true end,\n"
       "         on_init = function() device:read(1, 400) end }\n"},
      {"on_shutdown", "device:add_output('a', 1)\nreturn { on_shutdown = function() device:read(1, 400) end }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hooks);
    test_support::TempDir dir;
    Pty pty;
    auto entry = test_support::controller_plugin(dir / "p", "test.slow", c.script);
    auto left_behind = std::make_shared<common::LeftBehindThreads>();
    log.take();
    auto controller = create_bounded(entry, pty, 600ms, 200ms, left_behind);
    EXPECT_NE(controller, nullptr) << ::testing::PrintToString(log.take());
    controller.reset();
    EXPECT_EQ(left_behind->running(), 0u);
    EXPECT_EQ(log.count_containing("its thread is left behind"), 0u) << ::testing::PrintToString(log.take());
  }
}

// HID ----------------------------------------------------------------------------------------

resource::controller::HidDeviceInfo hid_info(std::string usb, int32_t interface_number,
                                             std::optional<std::string> serial, uint16_t pid = 0xfe07) {
  resource::controller::HidDeviceInfo info;
  info.raw_path = fmt::format("/dev/hidraw-{}-{}", usb, interface_number);
  std::optional<uint8_t> mi;
  if (interface_number >= 0) mi = static_cast<uint8_t>(interface_number);
  info.path = manager::HardwareId::linux_device_path(0x1a86, pid, mi, usb, info.raw_path);
  info.vid = 0x1a86;
  info.pid = pid;
  info.serial_number = std::move(serial);
  info.interface_number = interface_number;
  return info;
}

DiscoveredPort port_of(const resource::controller::HidDeviceInfo& info) {
  DiscoveredPort port{DiscoveredPort::Kind::Hid, info.path};
  port.raw_path = info.raw_path;
  port.vid = info.vid;
  port.pid = info.pid;
  port.serial_number = info.serial_number;
  port.interface_number = info.interface_number;
  return port;
}

std::vector<int32_t> numbered(const plugin::controller::runtime::HidInterfaceSet& set) {
  std::vector<int32_t> out;
  for (const auto& [number, entry] : set.numbered) out.push_back(number);
  return out;
}

TEST(HidInterfaces, OneDevicesInterfacesAreGrouped) {
  test_support::FakeHidApi hid;
  // One serial number: every interface of it, whatever the USB path says.
  hid.add(hid_info("1-2", 0, "SN1"));
  hid.add(hid_info("1-2", 1, "SN1"));
  hid.add(hid_info("1-9", 2, "SN1"));
  hid.add(hid_info("1-3", 1, "SN2"));          // same model, other serial: never shared
  hid.add(hid_info("1-2", 3, "SN1", 0x0001));  // other product
  auto set = plugin::controller::runtime::open_hid_interfaces(hid, port_of(hid_info("1-2", 0, "SN1")));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->primary_interface, 0);
  EXPECT_EQ(numbered(*set), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(set->unnumbered.empty());

  // Without serial numbers the USB path groups; an interface without a number goes by its path.
  test_support::FakeHidApi plain;
  plain.add(hid_info("2-1", 0, std::nullopt));
  plain.add(hid_info("2-1", 1, ""));
  plain.add(hid_info("2-1", -1, std::nullopt));
  plain.add(hid_info("2-4", 1, std::nullopt));
  plain.add(hid_info("2-1", 2, std::nullopt));
  plain.refuse(hid_info("2-1", 2, std::nullopt).raw_path);  // left out without a message
  auto grouped = plugin::controller::runtime::open_hid_interfaces(plain, port_of(hid_info("2-1", 0, std::nullopt)));
  ASSERT_TRUE(grouped.ok()) << grouped.error();
  EXPECT_EQ(numbered(*grouped), (std::vector<int32_t>{1}));
  ASSERT_EQ(grouped->unnumbered.size(), 1u);
  EXPECT_EQ(grouped->unnumbered.begin()->first, hid_info("2-1", -1, std::nullopt).path);

  plain.refuse(hid_info("2-1", 0, std::nullopt).raw_path);
  EXPECT_FALSE(plugin::controller::runtime::open_hid_interfaces(plain, port_of(hid_info("2-1", 0, std::nullopt))).ok());
  plain.fail_enumeration(true);
  auto failed = plugin::controller::runtime::open_hid_interfaces(plain, port_of(hid_info("2-4", 1, std::nullopt)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "hidapi unavailable");
}

TEST(HidInterfaces, ScriptsSelectInterfacesByNumberAndPath) {
  auto hid = std::make_shared<test_support::FakeHidApi>();
  auto primary = hid_info("1-2", 0, "SN1");
  auto second = hid_info("1-2", 1, "SN1");
  hid->add(primary);
  hid->add(second);
  test_support::TempDir dir;
  std::string script = fmt::format(
      "local second = '{}'\n"
      "device:add_output('a', 1)\n"
      "return {{ on_tick = function()\n"
      "  device:hid_send_feature_report({{1, 2, 3}}, nil, 1)\n"
      "  device:hid_send_feature_report({{4, 5, 6}}, 2)\n"
      "  device:hid_send_feature_report({{7}}, nil, 0)\n"
      "  device:hid_send_feature_report({{8}}, nil, second)\n"
      "  device:hid_send_feature_report({{9}}, nil, device:controller_port())\n"
      "  device:hid_send_feature_report({{10}}, nil, 1.9)\n"
      "  assert(device:hid_get_feature_report(0, 5, {{}}) == '')\n"
      "  assert(device:hid_get_feature_report(8, 300) == '\\1\\2')\n"
      "  assert(not pcall(device.hid_send_feature_report, device, {{1}}, nil, 7))\n"
      "  local list = device:hid_interfaces()\n"
      "  assert(#list == 2 and list[1].primary and list[1].interface_number == 0)\n"
      "  assert(list[2].port_key == second and list[2].interface_number == 1 and not list[2].primary)\n"
      "  device:write({{0, 42}})\n"
      "  assert(device:read(64) == '')\n"
      "end }}\n",
      second.path);
  auto entry = test_support::controller_plugin(dir / "p", "test.hid", script, MatchProtocol::Hid);
  ControllerRuntimeServices services{hid, {}};
  hid->log(primary.raw_path)->feature_replies.push_back({1, 2});
  auto controller =
      test_support::take_created(plugin::controller::runtime::create_lua_controller(entry, port_of(primary), services));
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->serial_id(), "SN1");
  auto status = controller->update({});
  ASSERT_TRUE(status.ok()) << status.error();

  auto on_primary = hid->log(primary.raw_path);
  auto on_second = hid->log(second.raw_path);
  using Reports = std::vector<std::vector<uint8_t>>;
  EXPECT_EQ(on_primary->feature_reports_sent, (Reports{{4, 5}, {7}, {9}}));
  EXPECT_EQ(on_second->feature_reports_sent, (Reports{{1, 2, 3}, {8}, {10}}));
  EXPECT_EQ(on_primary->feature_report_ids_asked, (std::vector<uint8_t>{0}));
  EXPECT_EQ(on_primary->writes, (Reports{{0, 42}}));
  EXPECT_EQ(on_primary->read_timeouts, (std::vector<int>{0}));
}

}  // namespace
