#include "resource/controller/drgb_hid/drgb_hid.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace resource::controller::drgb_hid {
namespace {

using namespace std::chrono_literals;

constexpr std::array<uint16_t, 3> kVendorIds = {0x1368, 0x2023, 0x2486};

constexpr std::array<Model, 26> kModels = {{
    {0x1208, "DRGB LED Controller", 2, 8},
    {0x1209, "DRGB LED V3", 3, 8},
    {0x1210, "DRGB SIG AB", 2, 16},
    {0x1211, "DRGB SIG CD", 2, 6},
    {0x1215, "DRGB Strimer Controller", 2, 6},
    {0x1220, "DRGB ULTRA", 2, 16},
    {0x1221, "DRGB Ultra V3", 3, 16},
    {0x1226, "DRGB CORE V3", 3, 30},
    {0x1408, "DRGB ELITE", 1, 8},
    {0x1410, "NEEDMAX 10 ELITE", 1, 10},
    {0x1412, "JPU ELITE", 1, 12},
    {0x3204, "Airgoo AG-DRGB04", 4, 4},
    {0x3208, "DRGB LED V5", 4, 8},
    {0x3215, "DRGB ULTRA V5", 4, 16},
    {0x3216, "Airgoo AG-DRGB16", 4, 16},
    {0x3217, "DRGB ULTRA V5F", 4, 16},
    {0x3228, "DRGB CORE V5", 4, 32},
    {0x3229, "DRGB CORE V5F", 4, 32},
    {0x3232, "DRGB SIG V5F", 4, 32},
    {0x3608, "DRGB LED V4", 4, 8},
    {0x3616, "DRGB ULTRA V4F", 4, 16},
    {0x3628, "DRGB CORE V4F", 4, 32},
    {0x3636, "DRGB SIG V4F", 4, 36},
    {0x6077, "YICO 8 ELITE", 3, 8},
    {0x6078, "YICO 08 ELITE", 3, 8},
    {0x6079, "YICO 08 ELITE", 3, 8},
}};

constexpr size_t kReportSize = 65;       // report id and 64 bytes
constexpr size_t kNumberedChunk = 63;    // sequence bytes a numbered report carries
constexpr size_t kLedsPerNumbered = 21;  // 63 bytes of colours
constexpr size_t kV2LedsPerReport = 20;
constexpr size_t kV4ReportSize = 1025;
constexpr size_t kV4Chunk = 1020;
constexpr size_t kV4TableSize = 72;
constexpr size_t kV4FirstLeds = 316;
constexpr size_t kV4LaterLeds = 340;
constexpr auto kIdleBeforeKeepalive = 1s;
constexpr auto kKeepalivePeriod = 500ms;
constexpr uint8_t kCountHigh = static_cast<uint8_t>(kLedsPerChannel >> 8);
constexpr uint8_t kCountLow = static_cast<uint8_t>(kLedsPerChannel & 0xFF);

size_t div_up(size_t n, size_t d) { return (n + d - 1) / d; }

// The channel index of an output id "channel_<n>" (decimal, no leading zeros); nothing otherwise.
std::optional<size_t> channel_index(std::string_view id, size_t channel_count) {
  constexpr std::string_view kPrefix = "channel_";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  auto digits = id.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n >= channel_count) return std::nullopt;
  return n;
}

std::vector<ControllerOutput> make_outputs(uint32_t channel_count) {
  std::vector<ControllerOutput> outputs;
  outputs.reserve(channel_count);
  for (uint32_t n = 0; n < channel_count; ++n) {
    ControllerOutput output;
    output.id = fmt::format("channel_{}", n);
    output.name = channel_name(channel_count, n);
    output.output_type = manager::SegmentType::Linear;
    output.leds_count = kLedsPerChannel;
    output.capabilities.editable = true;
    output.capabilities.min_total_leds = 0;
    output.capabilities.max_total_leds = kLedsPerChannel;
    outputs.push_back(std::move(output));
  }
  return outputs;
}

}  // namespace

// The device mutex guards `device` and `broken`; `last_write` has its own.
struct DrgbHidController::Shared {
  std::mutex device_mutex;
  std::unique_ptr<HidDevice> device;
  bool broken = false;  // an operation failed abnormally while holding the device mutex
  std::mutex last_write_mutex;
  common::Clock::Instant last_write;
  std::shared_ptr<common::Clock> clock;
};

std::optional<Model> find_model(uint16_t vendor_id, uint16_t product_id) {
  if (std::find(kVendorIds.begin(), kVendorIds.end(), vendor_id) == kVendorIds.end()) return std::nullopt;
  for (const auto& model : kModels) {
    if (model.product_id == product_id) return model;
  }
  return std::nullopt;
}

std::string channel_name(uint32_t channel_count, uint32_t index) {
  uint32_t n = index;
  if (channel_count == 6) {
    static constexpr std::array<std::string_view, 6> kNames = {"Strimer ATX1", "Channel C1", "Channel C2",
                                                               "Strimer GPU1", "Channel D1", "Channel D2"};
    if (n < kNames.size()) return std::string(kNames[n]);
    return fmt::format("Channel {}", n + 1);
  }
  if (channel_count == 10 || channel_count == 12) return fmt::format("Channel {}", n + 1);
  if (channel_count == 30) {
    static constexpr std::array<char, 4> kBanks = {'A', 'B', 'C', 'D'};
    if (n < 30) return fmt::format("Channel {}{}", kBanks[n / 8], n % 8 + 1);
    return fmt::format("Channel {}", n + 1);
  }
  if (n < 8) return fmt::format("Channel A{}", n + 1);
  if (n < 16) return fmt::format("Channel B{}", n - 8 + 1);
  if (n < 22) return fmt::format("Channel C{}", n - 16 + 1);
  if (n < 28) return fmt::format("Channel D{}", n - 22 + 1);
  if (n < 36) return fmt::format("Channel E{}", n - 28 + 1);
  return fmt::format("Channel {}", n + 1);
}

common::Status write_packets(HidDevice& device, std::span<const uint8_t> bytes, size_t reports, WriteMode mode) {
  std::array<uint8_t, kReportSize> report{};
  auto chunk = [&](size_t offset, size_t length, size_t at) {
    if (offset < bytes.size()) {
      size_t n = std::min(length, bytes.size() - offset);
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), n, report.begin() + static_cast<ptrdiff_t>(at));
    }
  };
  if (mode == WriteMode::Plain) {
    report.fill(0);
    chunk(0, kReportSize - 1, 1);
    return device.write(report);
  }
  const uint8_t first = mode == WriteMode::G ? 0x47 : 0x64;
  const uint8_t last = mode == WriteMode::G ? 0xA3 : 0xC8;
  for (size_t i = 0; i < reports; ++i) {
    report.fill(0);
    report[1] = static_cast<uint8_t>((i + 1 == reports ? last : first) + i);
    chunk(kNumberedChunk * i, kNumberedChunk, 2);
    if (auto written = device.write(report); !written) return written;
  }
  return {};
}

common::Result<std::unique_ptr<Controller>> DrgbHidController::open(const manager::inventory::DiscoveredPort& port,
                                                                    HidApi& hid, std::shared_ptr<common::Clock> clock) {
  if (port.kind != manager::inventory::DiscoveredPort::Kind::Hid) return std::unique_ptr<Controller>();
  std::string serial = port.serial_number.value_or("");
  auto model = find_model(port.vid, port.pid);
  if (!model) return std::unique_ptr<Controller>();
  auto device = hid.open_path(port.raw_path);
  if (!device) return std::move(device).take_error();
  return std::unique_ptr<Controller>(
      std::make_unique<DrgbHidController>(std::move(serial), port.name, *model, std::move(*device), std::move(clock)));
}

DrgbHidController::DrgbHidController(std::string serial, std::string path, const Model& model,
                                     std::unique_ptr<HidDevice> device, std::shared_ptr<common::Clock> clock)
    : serial_(std::move(serial)),
      path_(std::move(path)),
      model_(model),
      outputs_(make_outputs(model.channels)),
      shared_(std::make_shared<Shared>()),
      channel_colours_(model.channels, nullptr) {
  const size_t payload = size_t{model.channels} * kLedsPerChannel * 3;
  stream_.assign(model.protocol_version == 4 ? kV4TableSize + payload : payload, 0);
  report_.assign(model.protocol_version == 4 ? kV4ReportSize : kReportSize, 0);
  shared_->device = std::move(device);
  shared_->clock = std::move(clock);
  shared_->last_write = shared_->clock->now();
  // Once an idle second has passed, the device hears from us every 500 ms; the first check is
  // made at once.
  keepalive_.emplace([shared = shared_](std::stop_token stop) {
    static constexpr std::array<uint8_t, kReportSize> kKeepalive = [] {
      std::array<uint8_t, kReportSize> report{};
      report[1] = 0x65;
      return report;
    }();
    while (!stop.stop_requested()) {
      common::Clock::Instant last;
      {
        std::lock_guard lock(shared->last_write_mutex);
        last = shared->last_write;
      }
      auto now = shared->clock->now();
      if (now - last > kIdleBeforeKeepalive) {
        std::lock_guard lock(shared->device_mutex);
        if (!shared->broken) {
          try {
            (void)shared->device->write(kKeepalive);
          } catch (const std::exception&) {
            // The next keep-alive tries again; the frame writer sees the mark.
            shared->broken = true;
          }
        }
      }
      if (!shared->clock->sleep_until(shared->clock->now() + kKeepalivePeriod, stop)) break;
    }
  });
}

DrgbHidController::~DrgbHidController() { stop_keepalive(); }

void DrgbHidController::stop_keepalive() {
  if (!keepalive_) return;
  keepalive_->request_stop();
  keepalive_->join();
  keepalive_.reset();
}

std::string DrgbHidController::manufacturer() const {
  if (model_.name.starts_with("YICO")) return "YICO";
  if (model_.name.starts_with("Airgoo")) return "Airgoo";
  return "DRGB";
}

common::Status DrgbHidController::update(const Frame& frame) {
  std::lock_guard lock(shared_->device_mutex);
  if (shared_->broken) return common::fail(std::string(kPoisonedLock));
  {
    std::lock_guard stamp(shared_->last_write_mutex);
    shared_->last_write = shared_->clock->now();
  }
  std::fill(channel_colours_.begin(), channel_colours_.end(), nullptr);
  for (const auto& [id, colours] : frame) {
    if (auto n = channel_index(id, channel_colours_.size())) channel_colours_[*n] = &colours;
  }
  try {
    return write_frame();
  } catch (const std::exception& e) {
    shared_->broken = true;
    return common::fail(e.what());
  }
}

common::Status DrgbHidController::write_frame() {
  const size_t table = model_.protocol_version == 4 ? kV4TableSize : 0;
  constexpr size_t kChannelBytes = kLedsPerChannel * 3;
  // Each channel's colours cut or padded with black to its 10 LEDs.
  for (size_t k = 0; k < channel_colours_.size(); ++k) {
    auto* out = stream_.data() + table + k * kChannelBytes;
    size_t n = 0;
    if (const Rgb* colours = channel_colours_[k]) {
      n = std::min(colours->size() / 3 * 3, kChannelBytes);
      std::copy_n(colours->data(), n, out);
    }
    std::fill(out + n, out + kChannelBytes, uint8_t{0});
  }
  const size_t leds = channel_colours_.size() * kLedsPerChannel;
  switch (model_.protocol_version) {
    case 1: return write_v1_v3(0x46, WriteMode::G, leds);
    case 3: return write_v1_v3(0x60, WriteMode::LowerD, leds);
    case 2: return write_v2(leds);
    case 4: return write_v4(leds);
    default: return common::fail(fmt::format("Unsupported DRGB protocol version: {}", model_.protocol_version));
  }
}

common::Status DrgbHidController::write_v1_v3(uint8_t header, WriteMode mode, size_t leds) {
  std::array<uint8_t, kReportSize - 1> head{};
  head[0] = header;
  head[1] = 0xBB;
  const size_t counted = std::min<size_t>(channel_colours_.size(), 31);
  for (size_t k = 0; k < counted; ++k) {
    head[2 + 2 * k] = kCountHigh;
    head[3 + 2 * k] = kCountLow;
  }
  if (auto written = write_packets(*shared_->device, head, 1, WriteMode::Plain); !written) return written;
  std::span<const uint8_t> payload(stream_.data(), leds * 3);
  return write_packets(*shared_->device, payload, div_up(leds, kLedsPerNumbered), mode);
}

common::Status DrgbHidController::write_v2(size_t leds) {
  for (size_t k = 0; k * kLedsPerChannel < leds; ++k) {
    const size_t begin = k * kLedsPerChannel;
    const size_t count = std::min((k + 1) * kLedsPerChannel, leds) - begin;
    const size_t packets = div_up(count, kV2LedsPerReport);
    for (size_t p = 1; p <= packets; ++p) {
      std::fill(report_.begin(), report_.end(), uint8_t{0});
      report_[1] = static_cast<uint8_t>(p);
      report_[2] = static_cast<uint8_t>(packets);
      report_[3] = static_cast<uint8_t>(k);
      report_[4] = 0xBB;
      const size_t from = (p - 1) * kV2LedsPerReport * 3;
      const size_t n = std::min(kV2LedsPerReport * 3, count * 3 - from);
      std::copy_n(stream_.data() + begin * 3 + from, n, report_.begin() + 5);
      if (auto written = shared_->device->write(report_); !written) return written;
    }
  }
  return {};
}

common::Status DrgbHidController::write_v4(size_t leds) {
  std::fill(stream_.begin(), stream_.begin() + kV4TableSize, uint8_t{0});
  const size_t counted = std::min<size_t>(channel_colours_.size(), 36);
  for (size_t k = 0; k < counted; ++k) {
    stream_[2 * k] = kCountHigh;
    stream_[2 * k + 1] = kCountLow;
  }
  const size_t stream_size = kV4TableSize + leds * 3;
  const size_t reports = leds <= kV4FirstLeds ? 1 : 1 + div_up(leds - kV4FirstLeds, kV4LaterLeds);
  size_t remaining = leds;
  for (size_t k = 0; k < reports; ++k) {
    const size_t count = std::min(remaining, k == 0 ? kV4FirstLeds : kV4LaterLeds);
    remaining -= count;
    std::fill(report_.begin(), report_.end(), uint8_t{0});
    report_[1] = static_cast<uint8_t>(100 + k);
    report_[2] = static_cast<uint8_t>(reports + 99);
    report_[3] = static_cast<uint8_t>(count >> 8);
    report_[4] = static_cast<uint8_t>(count & 0xFF);
    const size_t from = kV4Chunk * k;
    if (from < stream_size) {
      std::copy_n(stream_.data() + from, std::min(kV4Chunk, stream_size - from), report_.begin() + 5);
    }
    if (auto written = shared_->device->write(report_); !written) return written;
  }
  return {};
}

common::Status DrgbHidController::set_output_led_count(std::string_view output_id, uint64_t leds_count) {
  const bool known = channel_index(output_id, outputs_.size()).has_value();
  if (known && leds_count == kLedsPerChannel) return {};
  return common::fail(std::string(kLedCountRefused));
}

common::Status DrgbHidController::update_output(std::string_view, uint64_t, const std::optional<manager::MatrixMap>&) {
  return common::fail("Controller does not support output updates");
}

common::Status DrgbHidController::shutdown() {
  stop_keepalive();
  return {};
}

}  // namespace resource::controller::drgb_hid
