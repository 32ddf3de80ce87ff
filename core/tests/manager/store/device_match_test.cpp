// Which stored files a rebinding device takes when identical devices share its identity key.

#include "manager/store/device_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace manager::store {
namespace {

const DeviceIdentity kElite{"DRGB", "DRGB ELITE", ""};
const std::string kKey = "DRGB-DRGB_ELITE-unknown";

// The device path of a DRGB ELITE on USB port `usb`.
std::string at(const std::string& usb) {
  return HardwareId::linux_device_path(0x2486, 0x1408, 0, usb, "/dev/hidraw-" + usb);
}

struct Stored {
  std::string key;
  std::string alias = kKey;
  std::optional<std::string> last_seen;   // a USB port
  std::vector<std::string> history = {};  // USB ports
  int age = 10;                           // seconds
};

struct Other {
  std::string usb;
  std::optional<std::string> id;  // bound to this file
  std::string key = kKey;
};

struct Case {
  std::string name;
  std::vector<Stored> stored;
  std::string usb;  // where the rebinding device is
  std::vector<Other> others;
  std::string device_id;
  std::vector<std::string> files;  // primary first
  std::string key;
  DeviceIdentity identity = kElite;
  std::optional<std::string> bound_id = std::nullopt;
};

class ChooseDeviceFilesTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChooseDeviceFilesTest, TakesItsOwnFileAndNeverATwinsOne) {
  const Case& c = GetParam();
  DeviceConfigIndex index;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& s : c.stored) {
    PersistedDeviceConfig config;
    config.device.identity_aliases = {{s.alias, "", "", ""}};
    if (s.last_seen) config.device.last_seen_device_path = at(*s.last_seen);
    for (const auto& usb : s.history) config.device.device_path_history.push_back(at(usb));
    index.entries[s.key] = StoredDeviceConfig{config, s.key, s.key + ".json", now - std::chrono::seconds(s.age)};
  }
  DeviceConfigMergeRequest request{.identities = {c.identity},
                                   .device_path = at(c.usb),
                                   .active_controller_id = "core.drgb_hid",
                                   .preferred_controller_id = std::nullopt,
                                   .location = c.usb,
                                   .others = {},
                                   .bound_id = c.bound_id};
  for (const auto& o : c.others) request.others.push_back(PresentDevice{{o.key}, o.usb, o.id});

  auto choice = choose_device_files(index, request, c.device_id);
  std::vector<std::string> files;
  for (const auto* file : choice.files) files.push_back(file->key);
  EXPECT_EQ(files, c.files);
  EXPECT_EQ(choice.key, c.key);
}

const std::string kAt13 = kKey + "_at_1_3";
const std::string kAt14 = kKey + "_at_1_4";
const std::string kAt15 = kKey + "_at_1_5";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseDeviceFilesTest,
    ::testing::Values(Case{"NoFileKeepsTheDeviceId", {}, "1-3", {}, kKey, {}, kKey},
                      Case{"LocatedFileAtHomeHere",
                           {{kKey, kKey, "1-3", {}, 5}, {kAt14, kKey, "1-4", {}, 50}},
                           "1-4",
                           {},
                           kKey,
                           {kAt14},
                           kAt14},
                      Case{"PlainFileLastSeenHere",
                           {{kKey, kKey, "1-3", {}, 50}, {kAt14, kKey, "1-4", {}, 5}},
                           "1-3",
                           {},
                           kAt13,
                           {kKey},
                           kKey},
                      Case{"LoneDeviceMovedTakesThePlainFile",
                           {{kKey, kKey, "1-3", {}, 50}, {kAt14, kKey, "1-4", {}, 5}},
                           "1-5",
                           {},
                           kKey,
                           {kKey},
                           kKey},
                      Case{"LoneDeviceMovedTakesTheFileLastSeenOnItsPath",
                           {{kKey, kKey, "1-3", {}, 5}, {kAt14, kKey, "1-5", {}, 50}},
                           "1-5",
                           {},
                           kKey,
                           {kAt14},
                           kAt14},
                      // As an earlier build wrote it: the alias names the located key.
                      Case{"LoneDeviceMovedTakesAnOldLocatedFile",
                           {{kAt13, kAt13, "1-3", {"1-3"}, 50}},
                           "1-4",
                           {},
                           kKey,
                           {kAt13},
                           kAt13},
                      Case{"PlainFilesFoldTogetherTwinFilesStayApart",
                           {{"Older", kKey, "1-3", {}, 50}, {kKey, kKey, "1-3", {}, 5}, {kAt14, kKey, "1-4", {}, 1}},
                           "1-3",
                           {},
                           kKey,
                           {kKey, "Older"},
                           kKey},
                      Case{"FileAtHomeOfAPresentTwinIsLeftToIt",
                           {{kKey, kKey, "1-3", {"1-3"}, 5}},
                           "1-5",
                           {{"1-3", std::nullopt}},
                           kKey,
                           {},
                           kAt15},
                      Case{"FileOfABoundTwinIsNeverTakenEvenAtHome",
                           {{kKey, kKey, "1-4", {"1-3", "1-4"}, 5}},
                           "1-4",
                           {{"1-3", kKey}},
                           kKey,
                           {},
                           kAt14},
                      // It took a file of another port when it came; a twin turning up there changes nothing.
                      Case{"BoundDeviceKeepsItsFile",
                           {{kAt13, kKey, "1-5", {}, 50}, {kKey, kKey, "1-5", {}, 5}},
                           "1-5",
                           {{"1-3", std::nullopt}},
                           kAt13,
                           {kAt13},
                           kAt13,
                           kElite,
                           kAt13},
                      Case{"PathMatchTakesAFileOfAnotherIdentity",
                           {{kKey, kKey, "1-3", {"1-3"}, 5}},
                           "1-3",
                           {},
                           "Other-Strip-1",
                           {kKey},
                           kKey,
                           DeviceIdentity{"Other", "Strip", "1"}},
                      Case{"PathMatchLeavesAFileOfAPresentDevice",
                           {{kKey, kKey, "1-3", {"1-3"}, 5}},
                           "1-3",
                           {{"1-5", std::nullopt}},
                           "Other-Strip-1",
                           {},
                           "Other-Strip-1",
                           DeviceIdentity{"Other", "Strip", "1"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace manager::store
