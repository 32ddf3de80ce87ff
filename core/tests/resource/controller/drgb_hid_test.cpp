// The DRGB HID controller over a fake HID interface: which ports it takes, its outputs, the
// report bytes of each protocol version, failed writes, and the keep-alive on a test clock.

#include "resource/controller/drgb_hid/drgb_hid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_hid.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using manager::inventory::DiscoveredPort;
using resource::controller::Controller;
using resource::controller::Frame;
using resource::controller::Rgb;
using resource::controller::drgb_hid::DrgbHidController;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVendor = 0x2486;

DiscoveredPort hid_port(uint16_t vid, uint16_t pid, std::string raw = "/dev/hidraw7") {
  DiscoveredPort port{DiscoveredPort::Kind::Hid, "hid:" + raw};
  port.raw_path = std::move(raw);
  port.vid = vid;
  port.pid = pid;
  port.serial_number = "SN-1";
  return port;
}

// The colour of LED `i` of channel `k` in the test frames: distinct in every byte that matters.
Bytes led(size_t k, size_t i) {
  return {static_cast<uint8_t>(k + 1), static_cast<uint8_t>(0x80 + i), static_cast<uint8_t>(0xF0 - k)};
}

Rgb channel_colours(size_t k, size_t count) {
  Rgb rgb;
  for (size_t i = 0; i < count; ++i) {
    auto c = led(k, i);
    rgb.insert(rgb.end(), c.begin(), c.end());
  }
  return rgb;
}

Frame full_frame(size_t channels) {
  Frame frame;
  for (size_t k = 0; k < channels; ++k) frame.emplace_back("channel_" + std::to_string(k), channel_colours(k, 10));
  return frame;
}

// The LEDs a device shows for `frame` on `channels` channels, ten a channel, unnamed ones black.
Bytes shown(size_t channels, const std::vector<size_t>& lit) {
  Bytes bytes;
  for (size_t k = 0; k < channels; ++k) {
    bool on = std::find(lit.begin(), lit.end(), k) != lit.end();
    for (size_t i = 0; i < 10; ++i) {
      auto c = on ? led(k, i) : Bytes{0, 0, 0};
      bytes.insert(bytes.end(), c.begin(), c.end());
    }
  }
  return bytes;
}

// `head`, then bytes [from, from + n) of `body`, then zeros up to `size`.
Bytes report(Bytes head, const Bytes& body, size_t from, size_t n, size_t size) {
  Bytes out = std::move(head);
  for (size_t i = from; i < from + n && i < body.size(); ++i) out.push_back(body[i]);
  out.resize(size, 0);
  return out;
}

// The header of protocols 1 and 3: the version byte, 0xBB and (0, 10) for each channel.
Bytes header(uint8_t version, size_t channels) {
  Bytes head{0x00, version, 0xBB};
  for (size_t k = 0; k < channels; ++k) head.insert(head.end(), {0x00, 0x0A});
  head.resize(65, 0);
  return head;
}

struct Opened {
  std::shared_ptr<test_support::FakeHidApi> hid = std::make_shared<test_support::FakeHidApi>();
  std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
  std::unique_ptr<Controller> controller;
  std::shared_ptr<test_support::FakeHidLog> log;

  explicit Opened(uint16_t pid, uint16_t vid = kVendor) {
    resource::controller::HidDeviceInfo info;
    info.raw_path = "/dev/hidraw7";
    hid->add(info);
    auto opened = DrgbHidController::open(hid_port(vid, pid), *hid, clock);
    EXPECT_TRUE(opened.ok() && *opened) << (opened.ok() ? "not taken" : opened.error());
    if (opened.ok()) controller = std::move(*opened);
    log = hid->log("/dev/hidraw7");
  }
  std::vector<Bytes> take_writes() {
    std::lock_guard lock(log->mutex);
    return std::exchange(log->writes, {});
  }
};

struct ReportCase {
  std::string name;
  uint16_t pid;
  Frame frame;
  std::vector<Bytes> expected;
};

std::vector<ReportCase> report_cases() {
  std::vector<ReportCase> cases;
  const Bytes eight = shown(8, {0, 1, 2, 3, 4, 5, 6, 7});
  // 80 LEDs in reports of 21: three full ones and one of 17.
  auto numbered = [&](uint8_t version, std::array<uint8_t, 4> tags) {
    std::vector<Bytes> reports{header(version, 8)};
    for (size_t i = 0; i < 4; ++i) reports.push_back(report({0x00, tags[i]}, eight, 63 * i, 63, 65));
    return reports;
  };
  cases.push_back({"Protocol1EightChannels", 0x1408, full_frame(8), numbered(0x46, {0x47, 0x48, 0x49, 0xA6})});
  cases.push_back({"Protocol3EightChannels", 0x1209, full_frame(8), numbered(0x60, {0x64, 0x65, 0x66, 0xCB})});

  std::vector<Bytes> v2;
  for (uint8_t k = 0; k < 16; ++k) v2.push_back(report({0x00, 1, 1, k, 0xBB}, channel_colours(k, 10), 0, 30, 65));
  cases.push_back({"Protocol2SixteenChannels", 0x1220, full_frame(16), v2});

  // 360 LEDs: the channel table and 316 LEDs, then the last 44.
  const Bytes all36 = shown(36, [] {
    std::vector<size_t> lit;
    for (size_t k = 0; k < 36; ++k) lit.push_back(k);
    return lit;
  }());
  Bytes table36;
  for (size_t k = 0; k < 36; ++k) table36.insert(table36.end(), {0x00, 0x0A});
  Bytes first = {0x00, 100, 101, 0x01, 0x3C};
  first.insert(first.end(), table36.begin(), table36.end());
  cases.push_back(
      {"Protocol4ThirtySixChannels",
       0x3636,
       full_frame(36),
       {report(first, all36, 0, 316 * 3, 1025), report({0x00, 101, 101, 0x00, 0x2C}, all36, 948, 132, 1025)}});

  Bytes table8;
  for (size_t k = 0; k < 8; ++k) table8.insert(table8.end(), {0x00, 0x0A});
  table8.resize(72, 0);
  Bytes only = {0x00, 100, 100, 0x00, 80};
  only.insert(only.end(), table8.begin(), table8.end());
  cases.push_back({"Protocol4OneReport", 0x3608, full_frame(8), {report(only, eight, 0, 240, 1025)}});

  // Only channels 1 and 4 named: the others black. Also an unknown id and a duplicate (the later
  // one wins), and a channel with more than ten colours showing its first ten.
  Frame partial = {{"channel_4", Rgb(30, 0xEE)},
                   {"channel_1", channel_colours(1, 10)},
                   {"channel_9", Rgb(30, 7)},
                   {"channel_04", Rgb(30, 7)},
                   {"channel_4", channel_colours(4, 14)}};
  std::vector<Bytes> v2_partial;
  const Bytes partial_leds = shown(6, {1, 4});
  for (uint8_t k = 0; k < 6; ++k) v2_partial.push_back(report({0x00, 1, 1, k, 0xBB}, partial_leds, 30 * k, 30, 65));
  cases.push_back({"PartialFrameAndLongChannel", 0x1211, partial, v2_partial});

  // A short channel is padded with black.
  Frame short_frame = {{"channel_0", channel_colours(0, 3)}};
  Bytes short_leds = channel_colours(0, 3);
  short_leds.resize(80 * 3, 0);
  std::vector<Bytes> v1_short{header(0x46, 8)};
  for (size_t i = 0; i < 4; ++i) {
    v1_short.push_back(report({0x00, static_cast<uint8_t>(i == 3 ? 0xA6 : 0x47 + i)}, short_leds, 63 * i, 63, 65));
  }
  cases.push_back({"ShortChannelPaddedWithBlack", 0x1408, short_frame, v1_short});
  return cases;
}

class DrgbReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DrgbReports, FrameBecomesTheseReportsByteForByte) {
  const auto& c = GetParam();
  Opened device(c.pid);
  ASSERT_TRUE(device.controller);
  auto written = device.controller->update(c.frame);
  ASSERT_TRUE(written.ok()) << written.error();
  auto writes = device.take_writes();
  ASSERT_EQ(writes.size(), c.expected.size());
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], c.expected[i]) << "report " << i;
  ASSERT_TRUE(device.controller->shutdown().ok());
}

INSTANTIATE_TEST_SUITE_P(Drgb, DrgbReports, ::testing::ValuesIn(report_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(DrgbHid, FailedWriteEndsTheFrameAndTheNextFrameStartsFromTheHeader) {
  Opened device(0x1408);
  ASSERT_TRUE(device.controller);
  {
    std::lock_guard lock(device.log->mutex);
    device.log->fail_write_number = 3;
  }
  auto failed = device.controller->update(full_frame(8));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "hid write failed");
  auto before = device.take_writes();
  ASSERT_EQ(before.size(), 2u);  // the header and the first colour report; nothing after the failure
  EXPECT_EQ(before[0], header(0x46, 8));

  ASSERT_TRUE(device.controller->update(full_frame(8)).ok());
  auto after = device.take_writes();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0], header(0x46, 8));
  EXPECT_EQ(after[4][1], 0xA6);
}

TEST(DrgbHid, OpenTakesOnlyTheModelTableAndPassesOpenErrorsOn) {
  struct Case {
    DiscoveredPort port;
    std::string model;  // empty: not taken
  };
  DiscoveredPort serial{DiscoveredPort::Kind::Serial, "/dev/ttyUSB0"};
  serial.usb_vid = kVendor;
  serial.usb_pid = 0x1408;
  serial.vid = kVendor;
  serial.pid = 0x1408;
  const Case cases[] = {
      {hid_port(0x2486, 0x1408), "DRGB ELITE"},
      {hid_port(0x1368, 0x3636), "DRGB SIG V4F"},
      {hid_port(0x2023, 0x6079), "YICO 08 ELITE"},
      {hid_port(0x1368, 0x1207), ""},
      {hid_port(0x1234, 0x1408), ""},
      {serial, ""},
  };
  auto hid = std::make_shared<test_support::FakeHidApi>();
  resource::controller::HidDeviceInfo info;
  info.raw_path = "/dev/hidraw7";
  hid->add(info);
  auto clock = std::make_shared<test_support::ManualClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.name + " " + std::to_string(c.port.vid) + ":" + std::to_string(c.port.pid));
    auto opened = DrgbHidController::open(c.port, *hid, clock);
    ASSERT_TRUE(opened.ok()) << opened.error();
    if (c.model.empty()) {
      EXPECT_FALSE(*opened);
      continue;
    }
    ASSERT_TRUE(*opened);
    EXPECT_EQ((*opened)->model(), c.model);
    EXPECT_EQ((*opened)->port(), c.port.name);
    EXPECT_EQ((*opened)->device_path(), c.port.name);
    EXPECT_EQ((*opened)->serial_id(), "SN-1");
    EXPECT_EQ((*opened)->controller_id(), "core.drgb_hid");
    EXPECT_EQ((*opened)->device_type(), manager::DeviceType::LedStrip);
  }
  // Only the DRGB ports were opened, each by its raw path.
  EXPECT_EQ(hid->opened(), std::vector<std::string>(3, "/dev/hidraw7"));

  hid->refuse("/dev/hidraw7");
  auto refused = DrgbHidController::open(hid_port(0x2486, 0x1408), *hid, clock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to open HID device");
}

TEST(DrgbHid, OutputsAreNamedByTheChannelCount) {
  const std::pair<uint16_t, std::string> cases[] = {
      {0x1211, "Strimer ATX1,Channel C1,Channel C2,Strimer GPU1,Channel D1,Channel D2"},
      {0x1410, "Channel 1,Channel 2,Channel 3,Channel 4,Channel 5,Channel 6,Channel 7,Channel 8,Channel 9,Channel 10"},
      {0x1220,
       "Channel A1,Channel A2,Channel A3,Channel A4,Channel A5,Channel A6,Channel A7,Channel A8,"
       "Channel B1,Channel B2,Channel B3,Channel B4,Channel B5,Channel B6,Channel B7,Channel B8"},
      {0x1226,
       "Channel A1,Channel A2,Channel A3,Channel A4,Channel A5,Channel A6,Channel A7,Channel A8,"
       "Channel B1,Channel B2,Channel B3,Channel B4,Channel B5,Channel B6,Channel B7,Channel B8,"
       "Channel C1,Channel C2,Channel C3,Channel C4,Channel C5,Channel C6,Channel C7,Channel C8,"
       "Channel D1,Channel D2,Channel D3,Channel D4,Channel D5,Channel D6"},
      {0x3636,
       "Channel A1,Channel A2,Channel A3,Channel A4,Channel A5,Channel A6,Channel A7,Channel A8,"
       "Channel B1,Channel B2,Channel B3,Channel B4,Channel B5,Channel B6,Channel B7,Channel B8,"
       "Channel C1,Channel C2,Channel C3,Channel C4,Channel C5,Channel C6,"
       "Channel D1,Channel D2,Channel D3,Channel D4,Channel D5,Channel D6,"
       "Channel E1,Channel E2,Channel E3,Channel E4,Channel E5,Channel E6,Channel E7,Channel E8"},
  };
  for (const auto& [pid, names] : cases) {
    SCOPED_TRACE(pid);
    Opened device(pid);
    ASSERT_TRUE(device.controller);
    std::string joined;
    auto outputs = device.controller->outputs();
    for (size_t n = 0; n < outputs.size(); ++n) {
      const auto& output = outputs[n];
      joined += (n == 0 ? "" : ",") + output.name;
      EXPECT_EQ(output.id, "channel_" + std::to_string(n));
      EXPECT_EQ(output.output_type, manager::SegmentType::Linear);
      EXPECT_EQ(output.leds_count, 10u);
      EXPECT_FALSE(output.matrix.has_value());
      EXPECT_EQ(output.capabilities, (manager::OutputCapabilities{true, 0, 10, std::nullopt}));
      EXPECT_FALSE(output.default_effect.has_value());
    }
    EXPECT_EQ(joined, names);
  }
}

TEST(DrgbHid, ManufacturerFollowsTheModelName) {
  const std::pair<uint16_t, std::string> cases[] = {
      {0x3216, "Airgoo"}, {0x6078, "YICO"}, {0x1410, "DRGB"}, {0x1220, "DRGB"}};
  for (const auto& [pid, manufacturer] : cases) {
    Opened device(pid);
    ASSERT_TRUE(device.controller);
    EXPECT_EQ(device.controller->manufacturer(), manufacturer) << device.controller->model();
    EXPECT_EQ(device.controller->device_id(), device.controller->identity().key());
  }
}

TEST(DrgbHid, LedCountStaysTenAndOutputsCannotChange) {
  Opened device(0x1408);
  ASSERT_TRUE(device.controller);
  EXPECT_TRUE(device.controller->set_output_led_count("channel_3", 10).ok());
  const std::pair<std::string, uint64_t> refused[] = {{"channel_3", 8}, {"channel_3", 0}, {"channel_8", 10}};
  for (const auto& [id, count] : refused) {
    auto set = device.controller->set_output_led_count(id, count);
    ASSERT_FALSE(set.ok()) << id << " " << count;
    EXPECT_EQ(set.error(), "Controller does not support setting output LED count");
  }
  auto updated = device.controller->update_output("channel_0", 10, std::nullopt);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "Controller does not support output updates");
  // Turning off sends a black frame.
  ASSERT_TRUE(device.controller->turn_off().ok());
  auto writes = device.take_writes();
  ASSERT_EQ(writes.size(), 5u);
  for (size_t i = 1; i < 5; ++i)
    EXPECT_TRUE(std::all_of(writes[i].begin() + 2, writes[i].end(), [](auto b) { return b == 0; }));
}

TEST(DrgbHid, KeepAliveFollowsAnIdleSecondEveryHalfSecondUntilShutdown) {
  Opened device(0x1220);
  ASSERT_TRUE(device.controller);
  const Bytes keepalive = [] {
    Bytes bytes(65, 0);
    bytes[1] = 0x65;
    return bytes;
  }();
  auto& clock = *device.clock;
  // One tick of the keep-alive thread: the clock moves half a second and the thread has looked.
  auto tick = [&] {
    clock.advance(500ms);
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    return device.take_writes();
  };
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Frames within every second: only frame reports.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(device.controller->update(full_frame(16)).ok());
    auto writes = tick();
    EXPECT_EQ(writes.size(), 16u);
    for (const auto& w : writes) EXPECT_NE(w, keepalive);
  }
  // After the last frame: 0.5 s and 1 s are quiet, then a keep-alive every half second.
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(tick(), std::vector<Bytes>{keepalive});
  EXPECT_EQ(tick(), std::vector<Bytes>{keepalive});
  // A frame stops them for the next second.
  ASSERT_TRUE(device.controller->update(full_frame(16)).ok());
  EXPECT_EQ(device.take_writes().size(), 16u);
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(tick(), std::vector<Bytes>{keepalive});

  // Shutdown ends the thread: nobody sleeps on the clock, and time passing writes nothing.
  ASSERT_TRUE(device.controller->shutdown().ok());
  EXPECT_TRUE(clock.wait_for_sleepers(0));
  clock.advance(5s);
  EXPECT_TRUE(device.take_writes().empty());
}

}  // namespace
