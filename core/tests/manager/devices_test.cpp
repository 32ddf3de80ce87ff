// Logical devices and their candidates: attaching, choosing the active controller, rebinding
// against the stored files, removal, and the change callbacks of the two stores.

#include "manager/devices.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "manager/operations/records.h"
#include "manager/operations/scope.h"
#include "manager/store/device_store.h"
#include "manager_fixture.h"
#include "support/eventually.h"

namespace manager {
namespace {

using manager_test::capture_log;
using manager_test::ManagerTest;
using test_support::fake_state;
using test_support::linear_output;

std::string hid_path(uint8_t interface_number) {
  return HardwareId::linux_device_path(0x1a86, 0xfe07, interface_number, "1-2.3",
                                       "/dev/hidraw" + std::to_string(interface_number));
}

// Two controllers of one physical device: interfaces 0 and 1 of the same USB device.
std::shared_ptr<test_support::FakeControllerState> interface_of(uint8_t number, std::string controller_id) {
  auto state = fake_state(hid_path(number), {linear_output("o1", 30), linear_output("o2", 30)});
  state->controller_id = std::move(controller_id);
  state->controller_name = state->controller_id;
  return state;
}

ControllerCandidate candidate(std::string id, std::string controller_id, CandidateKind kind, uint64_t order) {
  ControllerCandidate c;
  c.id = std::move(id);
  c.controller_id = std::move(controller_id);
  c.kind = kind;
  c.order = order;
  return c;
}

std::filesystem::path device_file(const test_support::TempDir& dir, std::string_view id) {
  return dir.path() / "devices" / (std::string(id) + ".json");
}

PersistedDeviceConfig read_device_file(const test_support::TempDir& dir, std::string_view id) {
  auto parsed = PersistedDeviceConfig::from_json_text(test_support::read_file(device_file(dir, id)));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : PersistedDeviceConfig{};
}

struct ChoiceCase {
  std::string name;
  std::vector<ControllerCandidate> candidates;
  std::optional<std::string> preferred;
  std::string chosen;
};

class ChooseActiveControllerTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseActiveControllerTest, PreferenceThenNonExtensionThenEarliest) {
  std::map<std::string, ControllerCandidate> candidates;
  for (const auto& c : GetParam().candidates) candidates.emplace(c.id, c);
  EXPECT_EQ(device::choose_active_controller(candidates, GetParam().preferred), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ChooseActiveControllerTest,
    ::testing::Values(
        ChoiceCase{"None", {}, std::nullopt, ""},
        ChoiceCase{
            "ProbedBeatsEarlierExtension",
            {candidate("ext", "x", CandidateKind::Extension, 0), candidate("hid", "p", CandidateKind::Probed, 1)},
            std::nullopt,
            "hid"},
        ChoiceCase{"EarliestAmongEquals",
                   {candidate("a", "p", CandidateKind::Probed, 5), candidate("b", "q", CandidateKind::Mdns, 2)},
                   std::nullopt,
                   "b"},
        ChoiceCase{"PreferenceWins",
                   {candidate("a", "p", CandidateKind::Probed, 0), candidate("b", "x", CandidateKind::Extension, 1)},
                   "x",
                   "b"},
        ChoiceCase{"UnmatchedPreferenceIsAutomatic",
                   {candidate("a", "p", CandidateKind::Probed, 3), candidate("b", "q", CandidateKind::Probed, 1)},
                   "nothing",
                   "b"},
        ChoiceCase{"SharedPreferencePrefersNonExtension",
                   {candidate("a", "p", CandidateKind::Extension, 0), candidate("b", "p", CandidateKind::Probed, 9),
                    candidate("c", "q", CandidateKind::Probed, 1)},
                   "p",
                   "b"}),
    [](const auto& info) { return info.param.name; });

class DevicesTest : public ManagerTest {};

TEST_F(DevicesTest, InterfacesOfOneDeviceBecomeCandidatesOfOneLogicalDevice) {
  auto first =
      devices::attach_controller(*manager, test_support::make_fake(interface_of(0, "a")), CandidateKind::Probed);
  auto second =
      devices::attach_controller(*manager, test_support::make_fake(interface_of(1, "b")), CandidateKind::Probed);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->port, hid_path(0));
  EXPECT_EQ(second->port, hid_path(0));  // attach leaves the device's port and active candidate
  EXPECT_FALSE(devices::attach_controller(*manager, test_support::make_fake(interface_of(1, "b")),
                                          CandidateKind::Probed));  // the same port again
  auto devices = manager->lock_devices();
  ASSERT_EQ(devices->size(), 1u);
  const auto& device = devices->begin()->second;
  EXPECT_EQ(device.candidates.size(), 2u);
  EXPECT_EQ(device.active_controller_id, hid_path(0));
}

TEST_F(DevicesTest, BlankDevicePathMakesThePortTheDevicesPort) {
  auto state = fake_state("COM5", {linear_output("o", 10)});
  state->device_path = "   ";
  EXPECT_EQ(test_support::attach_fake(*manager, state), "COM5");
}

TEST_F(DevicesTest, CandidatesOnPortsAreProbedOnlySortedAndDistinct) {
  auto ext = fake_state("ext", {linear_output("o", 10)});
  test_support::attach_fake(*manager, ext, CandidateKind::Extension);
  test_support::attach_fake(*manager, fake_state("COM9", {linear_output("o", 10)}));
  test_support::attach_fake(*manager, fake_state("COM3", {linear_output("o", 10)}));
  auto devices = manager->lock_devices();
  EXPECT_TRUE(device::candidates_on_ports(*devices, {}).empty());
  EXPECT_EQ(device::candidates_on_ports(*devices, {"COM9", "COM3", "ext"}), (std::vector<std::string>{"COM3", "COM9"}));
}

TEST_F(DevicesTest, FirstRestoreStoresTheDeviceAndTheFileMatchesWhatClientsSee) {
  auto state = fake_state("COM1", {linear_output("a", 60), linear_output("b", 10)});
  std::string port = test_support::attach_and_restore(*manager, state);
  ASSERT_TRUE(std::filesystem::exists(device_file(dir, "Acme-Strip-S1")));

  test_support::select_effect(*manager, {port, std::nullopt, std::nullopt}, "rainbow");
  ASSERT_TRUE(operations::update_scope_effect_params(*manager, {port, std::nullopt, std::nullopt}, {{"speed", 4}}));
  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 40));
  ASSERT_TRUE(operations::set_output_nickname(*manager, port, "a", "Front"));
  devices::save_device_config(*manager, port);

  auto stored = read_device_file(dir, "Acme-Strip-S1");
  auto exported = persisted::export_device_config_by_port(*manager, port);
  ASSERT_TRUE(exported);
  EXPECT_EQ(stored, exported->config);
  auto record = operations::get_device(*manager, port);
  EXPECT_EQ(stored.effects.selected, record->mode.selected_effect_id);
  EXPECT_EQ(nlohmann::json(stored.effects.params.at("rainbow")), record->mode.effective_params);
  EXPECT_EQ(stored.effects.brightness, record->brightness.value);
  EXPECT_EQ(stored.device.layout.at("a").nickname, record->outputs[0].nickname);
  EXPECT_EQ(stored.device.last_seen_controller_id, record->active_controller_id);
}

TEST_F(DevicesTest, RebindRestoresTheStoredSettingsOfADeviceSeenAgain) {
  auto state = fake_state("COM1", {linear_output("a", 60), linear_output("b", 10)});
  std::string port = test_support::attach_and_restore(*manager, state);
  test_support::select_effect(*manager, {port, "a", std::nullopt}, "solid");
  ASSERT_TRUE(operations::set_device_nickname(*manager, port, "Desk"));
  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, "a", std::nullopt}, 30));
  ASSERT_TRUE(
      operations::set_output_segments(*manager, port, "a",
                                      {{"s1", "Left", SegmentType::Linear, 20, std::nullopt, std::nullopt, {}},
                                       {"s2", "Right", SegmentType::Linear, 40, std::nullopt, std::nullopt, {}}}));
  devices::save_device_config(*manager, port);
  const auto before = api::dto::to_json(*operations::get_device(*manager, port));

  // The device comes back on another run of Core, through another port name.
  auto again = fake_state("COM4", {linear_output("a", 60), linear_output("b", 10)});
  auto next = make_manager();
  std::string new_port = test_support::attach_and_restore(*next, again);
  auto after = api::dto::to_json(*operations::get_device(*next, new_port));
  EXPECT_EQ(after["nickname"], "Desk");
  EXPECT_EQ(after["outputs"][0]["segments"].size(), 2u);
  EXPECT_EQ(after["outputs"][0]["mode"]["selected_effect_id"], "solid");
  EXPECT_EQ(after["outputs"][0]["brightness"]["value"], 30);
  // Apart from the port, the client sees the same device.
  auto strip_port = [](nlohmann::json record) {
    record.erase("port");
    for (auto* node : {&record["mode"], &record["power"], &record["brightness"]}) (*node).erase("effective_from");
    for (auto& output : record["outputs"]) {
      for (auto* node : {&output["mode"], &output["power"], &output["brightness"]}) node->erase("effective_from");
      for (auto& segment : output["segments"]) {
        for (auto* node : {&segment["mode"], &segment["power"], &segment["brightness"]}) node->erase("effective_from");
      }
    }
    return record;
  };
  EXPECT_EQ(strip_port(after), strip_port(before));
  // The segment total reached the new controller.
  std::lock_guard lock(again->mutex);
  EXPECT_EQ(again->outputs[0].leds_count, 60u);
}

// One of two identical controllers without a serial number, plugged into USB port `usb`.
std::shared_ptr<test_support::FakeControllerState> serialless_at(const std::string& usb) {
  const auto path = HardwareId::linux_device_path(0x2486, 0x1408, 0, usb, "/dev/hidraw-" + usb);
  auto state = fake_state(path, {linear_output("o", 10)});
  state->device_path = path;
  state->serial_id = "";
  return state;
}

TEST_F(DevicesTest, IdenticalDevicesWithoutSerialKeepTheirOwnSettingsAcrossARestart) {
  std::string first = test_support::attach_and_restore(*manager, serialless_at("1-2"));
  std::string second = test_support::attach_and_restore(*manager, serialless_at("1-3"));
  test_support::select_effect(*manager, {first, std::nullopt, std::nullopt}, "rainbow");
  test_support::select_effect(*manager, {second, std::nullopt, std::nullopt}, "solid");
  devices::save_device_config(*manager, first);
  devices::save_device_config(*manager, second);
  // The first keeps the plain key; the second one, attached while the first holds it, is told
  // apart by its port.
  EXPECT_EQ(operations::get_device(*manager, first)->id, "Acme-Strip-unknown");
  EXPECT_EQ(operations::get_device(*manager, second)->id, "Acme-Strip-unknown_at_1_3");

  // Next run: they come back in the other order, each into the port it had.
  auto next = make_manager();
  second = test_support::attach_and_restore(*next, serialless_at("1-3"));
  first = test_support::attach_and_restore(*next, serialless_at("1-2"));
  EXPECT_EQ(operations::get_device(*next, first)->mode.selected_effect_id, "rainbow");
  EXPECT_EQ(operations::get_device(*next, second)->mode.selected_effect_id, "solid");
  // A device of one output keeps its selection on that output.
  EXPECT_EQ(read_device_file(dir, "Acme-Strip-unknown").effects.outputs.at(0).selected, "rainbow");
  EXPECT_EQ(read_device_file(dir, "Acme-Strip-unknown_at_1_3").effects.outputs.at(0).selected, "solid");
}

TEST_F(DevicesTest, FileOfADeviceWithoutSerialStoredBeforeLocationsCountedIsKept) {
  // Written when the id had no location, so both devices saved into it and it lists both
  // paths; the device at 1-2 was the last to save it.
  std::string port = test_support::attach_and_restore(*manager, serialless_at("1-2"));
  test_support::select_effect(*manager, {port, std::nullopt, std::nullopt}, "rainbow");
  auto exported = persisted::export_device_config_by_port(*manager, port);
  ASSERT_TRUE(exported);
  std::filesystem::remove_all(dir.path() / "devices");
  auto& section = exported->config.device;
  section.identity_aliases = {{"Acme-Strip-unknown", "Acme", "Strip", ""}};
  ASSERT_TRUE(section.last_seen_device_path);
  section.device_path_history = {serialless_at("1-3")->port, *section.last_seen_device_path};
  ASSERT_TRUE(store::write_device_config_file(dir.path(), "Acme-Strip-unknown", exported->config));

  // One scan finds both; the one at 1-3 happens to be restored first.
  auto next = make_manager();
  std::string other = test_support::attach_fake(*next, serialless_at("1-3"));
  port = test_support::attach_fake(*next, serialless_at("1-2"));
  devices::restore_device_config(*next, other, nullptr);
  devices::restore_device_config(*next, port, nullptr);
  EXPECT_EQ(operations::get_device(*next, port)->id, "Acme-Strip-unknown");
  EXPECT_EQ(operations::get_device(*next, port)->mode.selected_effect_id, "rainbow");
  EXPECT_EQ(operations::get_device(*next, other)->id, "Acme-Strip-unknown_at_1_3");
  EXPECT_NE(operations::get_device(*next, other)->mode.selected_effect_id, "rainbow");
}

TEST_F(DevicesTest, ChosenControllerIsStoredAndNullReturnsToAutomaticChoice) {
  auto a = interface_of(0, "controller.a");
  auto b = interface_of(1, "controller.b");
  std::string port = test_support::attach_and_restore(*manager, a);
  test_support::attach_and_restore(*manager, b);
  const std::string id = operations::get_device(*manager, port)->id;

  ASSERT_TRUE(devices::set_device_controller(*manager, port, "controller.b", emitter));
  auto record = operations::get_device(*manager, port);
  EXPECT_EQ(record->active_controller_id, "controller.b");
  EXPECT_EQ(record->controller_selection_mode, "manual");
  EXPECT_EQ(read_device_file(dir, id).device.preferred_controller_id, "controller.b");

  ASSERT_TRUE(devices::set_device_controller(*manager, port, std::nullopt, emitter));
  record = operations::get_device(*manager, port);
  EXPECT_EQ(record->active_controller_id, "controller.a");
  EXPECT_EQ(record->controller_selection_mode, "auto");
  EXPECT_EQ(read_device_file(dir, id).device.preferred_controller_id, std::nullopt);

  EXPECT_EQ(devices::set_device_controller(*manager, "nowhere", std::nullopt, emitter).error(), "Device not found");
}

TEST_F(DevicesTest, StoredPreferenceTakesEffectOnceItsControllerIsAttached) {
  std::string port = test_support::attach_and_restore(*manager, interface_of(0, "controller.a"));
  test_support::attach_and_restore(*manager, interface_of(1, "controller.b"));
  ASSERT_TRUE(devices::set_device_controller(*manager, port, "controller.b", emitter));

  auto next = make_manager();
  port = test_support::attach_and_restore(*next, interface_of(0, "controller.a"));
  auto record = operations::get_device(*next, port);
  EXPECT_EQ(record->active_controller_id, "controller.a");  // its controller is not there yet
  EXPECT_EQ(record->controller_selection_mode, "manual");
  test_support::attach_and_restore(*next, interface_of(1, "controller.b"));
  EXPECT_EQ(operations::get_device(*next, port)->active_controller_id, "controller.b");
}

TEST_F(DevicesTest, FailedRebindAfterRemovalNeverLeavesARemovedCandidateActive) {
  std::string port = test_support::attach_and_restore(*manager, interface_of(0, "controller.a"));
  auto b = interface_of(1, "controller.b");
  test_support::attach_and_restore(*manager, b);
  // b's controller no longer answers, so the rebind cannot refresh the device from it.
  manager->lock_devices()->at(port).candidates.at(hid_path(1)).controller->mark_stuck();
  capture_log().take();

  EXPECT_EQ(devices::remove_controller_candidate(*manager, hid_path(0), emitter), port);
  EXPECT_EQ(capture_log().count("[devices] Failed to refresh logical device after candidate removal"), 1u);
  auto record = operations::get_device(*manager, port);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->active_controller_id, "controller.b");
  ASSERT_EQ(record->available_controllers.size(), 1u);
  EXPECT_TRUE(record->available_controllers[0].is_active);
}

TEST_F(DevicesTest, RemovingCandidatesKeepsOrDropsTheirDevice) {
  auto a = interface_of(0, "controller.a");
  auto b = interface_of(1, "controller.b");
  std::string port = test_support::attach_and_restore(*manager, a);
  test_support::attach_and_restore(*manager, b);

  EXPECT_EQ(devices::remove_controller_candidate(*manager, hid_path(1), emitter), port);  // not the active one
  EXPECT_EQ(operations::get_device(*manager, port)->active_controller_id, "controller.a");
  EXPECT_EQ(devices::remove_controller_candidate(*manager, hid_path(0), emitter), port);  // the last one
  EXPECT_EQ(operations::get_device(*manager, port).error(), "Device not found");
  EXPECT_FALSE(devices::remove_controller_candidate(*manager, hid_path(0), emitter));
  std::lock_guard lock_a(a->mutex);
  std::lock_guard lock_b(b->mutex);
  EXPECT_EQ(a->shutdown_calls, 1);
  EXPECT_EQ(b->shutdown_calls, 1);
}

TEST_F(DevicesTest, ExtensionDevicesAreRemovedOnlyAsExtensionDevices) {
  auto ext = fake_state("ext:1", {linear_output("o", 10)});
  ext->plugin_id = "lights";
  test_support::attach_fake(*manager, ext, CandidateKind::Extension);
  test_support::attach_fake(*manager, fake_state("COM2", {linear_output("o", 10)}));
  EXPECT_EQ(devices::remove_extension_device(*manager, "COM2", emitter).error(),
            "Controller 'COM2' is not an extension device");
  EXPECT_EQ(devices::remove_extension_device(*manager, "nope", emitter).error(), "Extension device 'nope' not found");
  EXPECT_TRUE(devices::remove_candidates_batch(*manager, {}, emitter).empty());
  EXPECT_EQ(devices::remove_extension_devices(*manager, "lights", emitter), (std::vector<std::string>{"ext:1"}));
  EXPECT_EQ(manager->list_devices().size(), 1u);
}

TEST_F(DevicesTest, ExtensionOutputChangeChecksTheOutputBeforeTheController) {
  auto ext = fake_state("ext:1", {linear_output("o", 10)});
  test_support::attach_fake(*manager, ext, CandidateKind::Extension);
  EXPECT_EQ(devices::update_extension_output(*manager, "ext:1", "zz", 5, std::nullopt).error(),
            "Output 'zz' not found");
  {
    std::lock_guard lock(ext->mutex);
    EXPECT_TRUE(ext->led_count_calls.empty());
  }
  EXPECT_EQ(devices::update_extension_output(*manager, "nope", "o", 5, std::nullopt).error(), "Device not found");
  MatrixMap grid{2, 2, {0, 1, 2, 3}};
  EXPECT_EQ(*devices::update_extension_output(*manager, "ext:1", "o", 4, grid), "ext:1");
  auto output = operations::get_device(*manager, "ext:1")->outputs[0];
  EXPECT_EQ(output.leds_count, 4u);
  EXPECT_EQ(output.matrix, grid);
}

TEST_F(DevicesTest, ProbeSyncRemovesVanishedProbedCandidatesOnly) {
  test_support::attach_and_restore(*manager, fake_state("COM1", {linear_output("o", 10)}));
  test_support::attach_and_restore(*manager, fake_state("COM2", {linear_output("o", 10)}));
  test_support::attach_fake(*manager, fake_state("ext:1", {linear_output("o", 10)}), CandidateKind::Extension);
  std::vector<std::unique_ptr<resource::controller::Controller>> probes;
  probes.push_back(test_support::make_fake(fake_state("COM3", {linear_output("o", 10)})));
  probes.push_back(test_support::make_fake(fake_state("COM3", {linear_output("o", 10)})));
  capture_log().take();
  // COM2 is still present though no new controller was made for it; COM1 is gone.
  auto result = devices::sync_controller_probes(*manager, std::move(probes), {"COM2", "COM3"}, emitter);
  EXPECT_EQ(capture_log().count("[devices] Duplicate controller port from probes; keeping first"), 1u);
  EXPECT_EQ(result.detached, (std::vector<std::string>{"COM1"}));
  ASSERT_EQ(result.attached.size(), 1u);
  EXPECT_EQ(result.attached[0].port, "COM3");
  std::vector<std::string> ports;
  for (const auto& device : operations::list_devices(*manager)) ports.push_back(device.port);
  EXPECT_EQ(ports, (std::vector<std::string>{"COM2", "COM3", "ext:1"}));
}

// Serial ports COM1 and COM2, each driven by a new fake controller when asked.
class FakeInventory : public inventory::PortInventory {
 public:
  std::vector<inventory::DiscoveredPort> enumerate_ports() const override {
    return {{inventory::DiscoveredPort::Kind::Serial, "COM1"}, {inventory::DiscoveredPort::Kind::Serial, " COM2 "}};
  }
  std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<inventory::DiscoveredPort>& ports, const std::set<std::string>& known) const override {
    std::vector<std::unique_ptr<resource::controller::Controller>> made;
    for (const auto& port : ports) {
      if (known.contains(port.port_key())) continue;
      auto state = fake_state(port.port_key(), {linear_output("o", 10)});
      state->serial_id = port.port_key();
      made.push_back(test_support::make_fake(state));
    }
    return made;
  }
};

TEST_F(DevicesTest, ScansAddNewPortsAndRescansRecreateTheChosenKind) {
  FakeInventory inventory;
  auto first = devices::scan_new_controllers(*manager, inventory, emitter);
  EXPECT_EQ(first.attached.size(), 2u);
  EXPECT_FALSE(devices::scan_new_controllers(*manager, inventory, emitter).changed());
  EXPECT_FALSE(devices::rescan_controllers(*manager, inventory, false, true, emitter).changed());
  auto rescan = devices::rescan_controllers(*manager, inventory, true, false, emitter);
  EXPECT_EQ(rescan.attached.size(), 2u);
  EXPECT_EQ(rescan.detached, (std::vector<std::string>{"COM1", "COM2"}));
  EXPECT_EQ(manager->list_devices().size(), 2u);
}

TEST_F(DevicesTest, LockChangesRefreshEachPortOnceAndAnnounceTheLocks) {
  manager->watch_led_locks(emitter);
  on_led_locks_changed(*manager, emitter, {"b", "a", "b"});
  auto events = emitter->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "led-locks-changed");
  EXPECT_EQ(events[0].second["affectedPorts"], (nlohmann::json{"a", "b"}));

  // A port without a device still gets its event; the refresh failure is only a debug line.
  capture_log().take();
  const uint64_t index = 3;
  manager->led_locks().lock_leds("ext", "nowhere", "o", std::span(&index, 1), Color{1, 2, 3});
  events = emitter->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["affectedPorts"], (nlohmann::json{"nowhere"}));
  EXPECT_EQ(events[0].second["locks"][0]["locked_led_count"], 1);
  EXPECT_EQ(capture_log().count("[demand] Failed to refresh runner state"), 1u);
}

TEST_F(DevicesTest, ChangeNotificationsAfterTheManagerIsGoneDoNothing) {
  manager->watch_led_locks(emitter);
  manager->watch_edit_previews(emitter);
  // Runners share the stores, so they can outlive the manager and still change.
  auto locks = manager->led_locks_ptr();
  auto previews = manager->edit_previews_ptr();
  manager.reset();
  const uint64_t index = 0;
  locks->lock_leds("ext", "COM1", "o", std::span(&index, 1), Color{1, 2, 3});
  previews->begin("COM1", "o", "s", 10, 10);
  ASSERT_TRUE(previews->end("COM1", "o", "s"));
  EXPECT_TRUE(emitter->take().empty());
}

TEST_F(DevicesTest, UnusableDevicesFolderLeavesAnEmptyIndexAndOneWarning) {
  std::filesystem::remove_all(dir.path() / "devices");
  test_support::write_file(dir.path() / "devices", "not a folder");
  capture_log().take();
  auto fresh = make_manager();
  EXPECT_EQ(capture_log().count("[config] Failed to preload device configs; starting with an empty in-memory index"),
            1u);
  EXPECT_FALSE(fresh->device_configs().entry("anything"));
}

// A device whose file cannot be written (a folder stands where its temporary copy goes, as a full
// disk refuses the copy): its settings stay in force and reach the file once it can be written.
class DeviceSaveRetryTest : public ManagerTest {
 protected:
  DeviceSaveRetryTest() { manager = retrying_manager(); }
  std::shared_ptr<manager::DeviceManager> retrying_manager() {
    manager::DeviceManagerOptions options(dir.path());
    options.catalog = catalog;
    options.save_retry_interval = std::chrono::milliseconds(20);
    return std::make_shared<manager::DeviceManager>(std::move(options));
  }
  // A folder where the device file's temporary copy goes: writes of that file fail.
  std::filesystem::path blocker(std::string_view id = "Acme-Strip-S1") const {
    return dir.path() / "devices" / (std::string(id) + ".json.tmp");
  }
  // The store's pending and landed lines since the last take.
  std::vector<std::string> store_lines() {
    std::vector<std::string> lines;
    for (auto& entry : capture_log().take_entries()) {
      if (entry.target == "core_lib::manager::store") lines.push_back(entry.message + " " + entry.fields["save"]);
    }
    return lines;
  }
  // Rebinds of a device whose controller no longer answers fail before its settings are applied.
  void make_stuck(const std::string& port, const std::string& candidate) {
    manager->lock_devices()->at(port).candidates.at(candidate).controller->mark_stuck();
  }
  // Gives the device the settings the stored-file tests look for and saves them.
  void store_desk_settings(const std::string& port) {
    test_support::select_effect(*manager, {port, std::nullopt, std::nullopt}, "rainbow");
    ASSERT_TRUE(operations::set_device_nickname(*manager, port, "Desk"));
    ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 37));
    devices::save_device_config(*manager, port);
  }
};

TEST_F(DeviceSaveRetryTest, AFailedSaveReachesTheFileWithTheLiveSettingsOnceItCanBeWritten) {
  const std::string port =
      test_support::attach_and_restore(*manager, fake_state("COM1", {linear_output("a", 60), linear_output("b", 10)}));
  std::filesystem::create_directories(blocker());
  capture_log().take();
  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 40));
  devices::save_device_config(*manager, port);
  EXPECT_EQ(read_device_file(dir, "Acme-Strip-S1").effects.brightness, 100);
  ASSERT_TRUE(operations::set_device_nickname(*manager, port, "Desk"));  // changed while the save is pending
  devices::save_device_config(*manager, port);
  EXPECT_EQ(capture_log().count("[devices] Failed to save device config"), 2u);

  std::filesystem::remove(blocker());
  EXPECT_TRUE(test_support::eventually([&] { return manager->pending_saves().pending().empty(); }));
  const auto stored = read_device_file(dir, "Acme-Strip-S1");
  EXPECT_EQ(stored.effects.brightness, 40);
  EXPECT_EQ(stored.device.nickname, "Desk");
  EXPECT_EQ(store_lines(), (std::vector<std::string>{
                               "[config] Save failed; it is written again until it succeeds devices:Acme-Strip-S1",
                               "[config] Pending save written devices:Acme-Strip-S1"}));
}

// The settings a client sees of the device: nickname, brightness and selected effect.
struct SeenSettings {
  std::string nickname;
  int brightness = 0;
  std::string effect;
  bool operator==(const SeenSettings&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const SeenSettings& s) {
    return out << "{" << s.nickname << ", " << s.brightness << ", " << s.effect << "}";
  }
};

SeenSettings seen_settings(DeviceManager& manager, const std::string& port) {
  auto record = api::dto::to_json(*operations::get_device(manager, port));
  return {
      record.value("nickname", ""), record["brightness"]["value"].get<int>(),
      record["mode"]["selected_effect_id"].is_string() ? record["mode"]["selected_effect_id"].get<std::string>() : ""};
}

SeenSettings stored_settings(const test_support::TempDir& dir, std::string_view id = "Acme-Strip-S1") {
  auto stored = read_device_file(dir, id);
  return {stored.device.nickname.value_or(""), stored.effects.brightness, stored.effects.selected.value_or("")};
}

// A device that leaves while its save waits: the settings it last had still reach its file, and
// when it comes back before they have, it comes back with them rather than with the older file.
struct DepartureCase {
  std::string name;
  bool back_before_room;  // plugged in again while its file still cannot be written
};

class DepartedDeviceSaveTest : public DeviceSaveRetryTest, public ::testing::WithParamInterface<DepartureCase> {};

TEST_P(DepartedDeviceSaveTest, ItsLastSettingsLandAndComeBackWithIt) {
  auto strip = [] { return fake_state("COM1", {linear_output("a", 60), linear_output("b", 10)}); };
  const std::string port = test_support::attach_and_restore(*manager, strip());
  ASSERT_NO_FATAL_FAILURE(store_desk_settings(port));
  std::filesystem::create_directories(blocker());
  ASSERT_TRUE(operations::set_device_nickname(*manager, port, "Shelf"));
  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 22));
  devices::save_device_config(*manager, port);
  const SeenSettings changed{"Shelf", 22, "rainbow"};
  capture_log().take();

  ASSERT_EQ(devices::remove_controller_candidate(*manager, port, emitter), port);
  if (GetParam().back_before_room) {
    test_support::attach_and_restore(*manager, strip());
    EXPECT_EQ(seen_settings(*manager, port), changed);
  }
  std::filesystem::remove(blocker());
  EXPECT_TRUE(test_support::eventually([&] { return manager->pending_saves().pending().empty(); }));
  EXPECT_EQ(stored_settings(dir), changed);
  if (GetParam().back_before_room) {
    EXPECT_EQ(seen_settings(*manager, port), changed);
  }
  EXPECT_EQ(capture_log().count("[config] Pending save dropped: nothing left to save"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DepartedDeviceSaveTest,
                         ::testing::Values(DepartureCase{"StaysAway", false},
                                           DepartureCase{"BackBeforeThereIsRoom", true}),
                         [](const auto& info) { return info.param.name; });

// A device that runs with the settings of its file keeps its live settings through every rebind
// while its file cannot be written, and the file gets them once it can be.
struct LiveRebindCase {
  std::string name;
  bool both_interfaces;  // both interfaces are there before the change
  std::function<void(DeviceManager&, const std::string& port, const std::shared_ptr<events::EventEmitter>&)> rebind;
};

class LiveSettingsRebindTest : public DeviceSaveRetryTest, public ::testing::WithParamInterface<LiveRebindCase> {};

TEST_P(LiveSettingsRebindTest, KeepsTheChangesTheFileDoesNotHoldYet) {
  const std::string port = test_support::attach_and_restore(*manager, interface_of(0, "controller.a"));
  if (GetParam().both_interfaces) test_support::attach_and_restore(*manager, interface_of(1, "controller.b"));
  const std::string id = operations::get_device(*manager, port)->id;
  ASSERT_NO_FATAL_FAILURE(store_desk_settings(port));
  ASSERT_EQ(stored_settings(dir, id), (SeenSettings{"Desk", 37, "rainbow"}));
  std::filesystem::create_directories(blocker(id));
  ASSERT_TRUE(operations::set_device_nickname(*manager, port, "Shelf"));
  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 22));
  devices::save_device_config(*manager, port);
  const SeenSettings changed{"Shelf", 22, "rainbow"};

  GetParam().rebind(*manager, port, emitter);
  EXPECT_EQ(seen_settings(*manager, port), changed);
  std::filesystem::remove(blocker(id));
  EXPECT_TRUE(test_support::eventually([&] { return manager->pending_saves().pending().empty(); }));
  EXPECT_EQ(stored_settings(dir, id), changed);
  EXPECT_EQ(seen_settings(*manager, port), changed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveSettingsRebindTest,
    ::testing::Values(LiveRebindCase{"AutomaticControllerChosen", true,
                                     [](DeviceManager& m, const std::string& port, const auto& emitter) {
                                       ASSERT_TRUE(devices::set_device_controller(m, port, std::nullopt, emitter));
                                     }},
                      LiveRebindCase{"AnotherControllerChosen", true,
                                     [](DeviceManager& m, const std::string& port, const auto& emitter) {
                                       ASSERT_TRUE(devices::set_device_controller(m, port, "controller.b", emitter));
                                     }},
                      LiveRebindCase{"InterfaceJoins", false,
                                     [](DeviceManager& m, const std::string&, const auto&) {
                                       test_support::attach_and_restore(m, interface_of(1, "controller.b"));
                                     }},
                      LiveRebindCase{"ActiveInterfaceLeaves", true,
                                     [](DeviceManager& m, const std::string& port, const auto& emitter) {
                                       ASSERT_EQ(devices::remove_controller_candidate(m, hid_path(0), emitter), port);
                                     }}),
    [](const auto& info) { return info.param.name; });

// A device stored with its settings comes up with them on a run whose first writes of its file
// fail, and its file is never written with anything but them: it keeps them until it can be
// written, then gets them with the changes made since.
TEST_F(DeviceSaveRetryTest, AStoredDeviceComesUpWithItsSettingsWhenItsFileCannotBeWritten) {
  auto strip = [] { return fake_state("COM1", {linear_output("a", 60), linear_output("b", 10)}); };
  const std::string port = test_support::attach_and_restore(*manager, strip());
  ASSERT_NO_FATAL_FAILURE(store_desk_settings(port));
  const SeenSettings stored{"Desk", 37, "rainbow"};
  ASSERT_EQ(stored_settings(dir), stored);
  const std::string stored_text = test_support::read_file(device_file(dir, "Acme-Strip-S1"));
  manager.reset();

  std::filesystem::create_directories(blocker());
  auto next = retrying_manager();
  test_support::attach_and_restore(*next, strip());
  EXPECT_EQ(seen_settings(*next, port), stored);
  EXPECT_EQ(next->pending_saves().pending(), std::vector<std::string>{"devices:Acme-Strip-S1"});
  EXPECT_EQ(test_support::read_file(device_file(dir, "Acme-Strip-S1")), stored_text);

  std::filesystem::remove(blocker());
  ASSERT_TRUE(operations::set_scope_brightness(*next, {port, std::nullopt, std::nullopt}, 55));
  devices::save_device_config(*next, port);
  EXPECT_TRUE(test_support::eventually([&] { return next->pending_saves().pending().empty(); }));
  const SeenSettings changed{"Desk", 55, "rainbow"};
  EXPECT_EQ(seen_settings(*next, port), changed);
  EXPECT_EQ(stored_settings(dir), changed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "devices" / "archive")) << "nothing was set aside";
}

// A device that runs without the settings its stored file holds: its saves leave that file alone
// (they wait with the pending saves); a device with nothing stored is saved as ever.
struct UnrestoredCase {
  std::string name;
  bool stored;   // an earlier run stored the device with its settings
  bool restore;  // the restore runs, its controller stuck; else the change comes before any restore
};

class UnrestoredDeviceSaveTest : public DeviceSaveRetryTest, public ::testing::WithParamInterface<UnrestoredCase> {};

TEST_P(UnrestoredDeviceSaveTest, ASaveNeverWritesOverAStoredFileItsDeviceHasNotTaken) {
  auto strip = [] { return fake_state("COM1", {linear_output("a", 60), linear_output("b", 10)}); };
  std::string stored_text;
  if (GetParam().stored) {
    const std::string port = test_support::attach_and_restore(*manager, strip());
    test_support::select_effect(*manager, {port, std::nullopt, std::nullopt}, "rainbow");
    ASSERT_TRUE(operations::set_device_nickname(*manager, port, "Desk"));
    ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 37));
    devices::save_device_config(*manager, port);
    ASSERT_EQ(stored_settings(dir), (SeenSettings{"Desk", 37, "rainbow"}));
    stored_text = test_support::read_file(device_file(dir, "Acme-Strip-S1"));
    manager.reset();
    manager = retrying_manager();
  }
  const std::string port = test_support::attach_fake(*manager, strip());
  make_stuck(port, port);
  if (GetParam().restore) devices::restore_device_config(*manager, port, nullptr);
  EXPECT_EQ(seen_settings(*manager, port), (SeenSettings{"", 100, ""}));
  capture_log().take();

  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 55));
  devices::save_device_config(*manager, port);
  ASSERT_TRUE(operations::set_device_nickname(*manager, port, "Shelf"));
  devices::save_device_config(*manager, port);
  manager->pending_saves().flush();

  if (!GetParam().stored) {
    EXPECT_EQ(stored_settings(dir), (SeenSettings{"Shelf", 55, ""}));
    EXPECT_TRUE(manager->pending_saves().pending().empty());
    return;
  }
  EXPECT_EQ(test_support::read_file(device_file(dir, "Acme-Strip-S1")), stored_text);
  EXPECT_EQ(manager->pending_saves().pending(), std::vector<std::string>{"devices:Acme-Strip-S1"});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "devices" / "archive"));
  EXPECT_EQ(capture_log().count("[devices] Failed to save device config"), 0u) << "nothing failed to be written";
  EXPECT_EQ(store_lines(),
            std::vector<std::string>{"[config] Save held back until it may be written devices:Acme-Strip-S1"});
}

INSTANTIATE_TEST_SUITE_P(Cases, UnrestoredDeviceSaveTest,
                         ::testing::Values(UnrestoredCase{"StoredAndStuckAtRestore", true, true},
                                           UnrestoredCase{"StoredAndChangedBeforeItsRestore", true, false},
                                           UnrestoredCase{"NewAndStuckAtRestore", false, true}),
                         [](const auto& info) { return info.param.name; });

// The save held while the device ran without its stored settings is written once a later rebind
// has applied them, and it writes them: the change made meanwhile was made on settings that were
// not the device's.
TEST_F(DeviceSaveRetryTest, AHeldSaveWritesTheStoredSettingsOnceALaterRebindHasAppliedThem) {
  std::string port = test_support::attach_and_restore(*manager, interface_of(0, "controller.a"));
  test_support::attach_and_restore(*manager, interface_of(1, "controller.b"));
  ASSERT_TRUE(devices::set_device_controller(*manager, port, "controller.b", emitter));
  ASSERT_NO_FATAL_FAILURE(store_desk_settings(port));
  const SeenSettings stored{"Desk", 37, "rainbow"};
  ASSERT_EQ(stored_settings(dir), stored);

  // The next run: the preferred controller comes late, and the other one is stuck at the restore.
  manager.reset();
  manager = retrying_manager();
  port = test_support::attach_fake(*manager, interface_of(0, "controller.a"));
  make_stuck(port, hid_path(0));
  devices::restore_device_config(*manager, port, nullptr);
  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 55));
  devices::save_device_config(*manager, port);
  EXPECT_EQ(stored_settings(dir), stored) << "the restore only recorded where the device was seen";
  capture_log().take();

  test_support::attach_and_restore(*manager, interface_of(1, "controller.b"));
  EXPECT_EQ(seen_settings(*manager, port), stored);
  EXPECT_TRUE(test_support::eventually([&] { return manager->pending_saves().pending().empty(); }));
  EXPECT_EQ(stored_settings(dir), stored);
  EXPECT_EQ(store_lines(), std::vector<std::string>{"[config] Pending save written devices:" +
                                                    operations::get_device(*manager, port)->id});

  ASSERT_TRUE(operations::set_scope_brightness(*manager, {port, std::nullopt, std::nullopt}, 60));
  devices::save_device_config(*manager, port);
  EXPECT_EQ(stored_settings(dir), (SeenSettings{"Desk", 60, "rainbow"}));
}

}  // namespace
}  // namespace manager
