// The HID family of the `ext` table: the eight hid_* functions over one table of open devices per
// run, through the controllers' HID layer.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "extension/api/api.h"
#include "extension/api/args.h"
#include "plugin/core/lua/state.h"
#include "resource/controller/hid.h"

namespace plugin::extension::api {

namespace lua = plugin::core::lua;
using resource::controller::HidApi;
using resource::controller::HidDevice;
using resource::controller::HidDeviceInfo;

namespace {

// One input report or feature report never holds more; larger requests get this much room.
constexpr uint64_t kMaxHidReport = 65'536;
// How often a waiting read looks at the stop signal.
constexpr int kStopCheckMs = 50;

class HidDeviceTable {
 public:
  HidDeviceTable(std::shared_ptr<HidApi> api, std::shared_ptr<const runtime::RunSignal> signal)
      : api_(std::move(api)), signal_(std::move(signal)) {}

  common::Result<std::vector<HidDeviceInfo>> enumerate(uint16_t vid, uint16_t pid) {
    std::lock_guard lock(mutex_);
    auto all = api_->enumerate();
    if (!all) return common::fail(fmt::format("Failed to refresh HID device list: {}", all.error()));
    std::vector<HidDeviceInfo> out;
    for (auto& device : *all) {
      if ((vid == 0 || device.vid == vid) && (pid == 0 || device.pid == pid)) out.push_back(std::move(device));
    }
    return out;
  }

  common::Result<uint64_t> open(uint16_t vid, uint16_t pid, const std::optional<std::string>& serial) {
    std::lock_guard lock(mutex_);
    auto fail = [&](std::string_view reason) {
      return common::fail(fmt::format("Failed to open HID device (0x{:04x}:0x{:04x}): {}", vid, pid, reason));
    };
    auto all = api_->enumerate();
    if (!all) return fail(all.error());
    // The first interface with those ids (and that serial number), as the library itself picks.
    auto match = std::find_if(all->begin(), all->end(), [&](const HidDeviceInfo& d) {
      return d.vid == vid && d.pid == pid && (!serial || d.serial_number == *serial);
    });
    if (match == all->end()) return fail("No HID devices with requested VID/PID found in the system.");
    auto device = api_->open_path(match->raw_path);
    if (!device) return fail(device.error());
    return store(std::move(*device));
  }

  common::Result<uint64_t> open_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto zero = path.find('\0'); zero != std::string::npos) {
      return common::fail(fmt::format("Invalid HID path: zero byte found in provided data at position: {}", zero));
    }
    auto device = api_->open_path(path);
    if (!device) return common::fail(fmt::format("Failed to open HID device at '{}': {}", path, device.error()));
    return store(std::move(*device));
  }

  common::Result<uint64_t> write(int64_t handle, const std::string& data) {
    std::lock_guard lock(mutex_);
    auto device = find(handle);
    if (!device) return std::move(device).take_error();
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (auto written = (*device)->write(bytes); !written) {
      return common::fail(fmt::format("HID write failed: {}", written.error()));
    }
    return static_cast<uint64_t>(data.size());
  }

  // Below 0 waits for a report, 0 does not wait, above 0 waits that long; the run's stop ends
  // every wait.
  common::Result<std::string> read(int64_t handle, uint64_t length, int32_t timeout_ms) {
    std::lock_guard lock(mutex_);
    auto device = find(handle);
    if (!device) return std::move(device).take_error();
    std::string buffer(std::min(length, kMaxHidReport), '\0');
    auto bytes = std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
      int slice = 0;
      if (timeout_ms < 0) {
        slice = kStopCheckMs;
      } else if (timeout_ms > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        slice = static_cast<int>(std::clamp<int64_t>(left, 0, kStopCheckMs));
      }
      auto n = (*device)->read(bytes, slice);
      if (!n) return common::fail(fmt::format("HID read failed: {}", n.error()));
      if (*n > 0 || timeout_ms == 0) {
        buffer.resize(std::min(*n, buffer.size()));
        return buffer;
      }
      if (signal_ && signal_->ending()) return common::fail(runtime::kStoppingText);
      if (timeout_ms > 0 && Clock::now() >= deadline) return std::string();
    }
  }

  common::Result<uint64_t> send_feature_report(int64_t handle, const std::string& data) {
    std::lock_guard lock(mutex_);
    auto device = find(handle);
    if (!device) return std::move(device).take_error();
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (auto sent = (*device)->send_feature_report(bytes); !sent) {
      return common::fail(fmt::format("HID send_feature_report failed: {}", sent.error()));
    }
    return static_cast<uint64_t>(data.size());
  }

  common::Result<std::string> get_feature_report(int64_t handle, uint64_t length, uint8_t report_id) {
    std::lock_guard lock(mutex_);
    auto device = find(handle);
    if (!device) return std::move(device).take_error();
    std::string buffer(std::min(length, kMaxHidReport), '\0');
    if (!buffer.empty()) buffer[0] = static_cast<char>(report_id);
    auto n = (*device)->get_feature_report(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
    if (!n) return common::fail(fmt::format("HID get_feature_report failed: {}", n.error()));
    buffer.resize(std::min(*n, buffer.size()));
    return buffer;
  }

  common::Status close(int64_t handle) {
    std::lock_guard lock(mutex_);
    if (devices_.erase(static_cast<uint64_t>(handle)) == 0) {
      return common::fail(fmt::format("Invalid HID handle {}", handle));
    }
    return {};
  }

 private:
  uint64_t store(std::unique_ptr<HidDevice> device) {
    uint64_t handle = next_handle_++;
    devices_.emplace(handle, std::move(device));
    return handle;
  }
  common::Result<HidDevice*> find(int64_t handle) {
    auto it = devices_.find(static_cast<uint64_t>(handle));
    if (it == devices_.end()) return common::fail(fmt::format("Invalid HID handle {}", handle));
    return it->second.get();
  }

  std::shared_ptr<HidApi> api_;
  std::shared_ptr<const runtime::RunSignal> signal_;
  std::mutex mutex_;
  std::map<uint64_t, std::unique_ptr<HidDevice>> devices_;
  uint64_t next_handle_ = 1;
};

template <class T>
T unwrap(lua_State* L, common::Result<T> result) {
  if (!result) args::raise_text(L, result.error());
  return std::move(*result);
}

void push_text(lua_State* L, const std::string& text, const char* key) {
  lua_pushlstring(L, text.data(), text.size());
  lua_setfield(L, -2, key);
}
void push_integer(lua_State* L, lua_Integer value, const char* key) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

void push_device(lua_State* L, const HidDeviceInfo& d) {
  lua_createtable(L, 0, 9);
  push_text(L, common::utf8_lossy(d.raw_path), "path");
  push_integer(L, d.vid, "vid");
  push_integer(L, d.pid, "pid");
  push_text(L, d.serial_number.value_or(""), "serial");
  push_text(L, d.manufacturer.value_or(""), "manufacturer");
  push_text(L, d.product.value_or(""), "product");
  push_integer(L, d.interface_number, "interface_number");
  push_integer(L, d.usage, "usage");
  push_integer(L, d.usage_page, "usage_page");
}

void set_function(lua_State* L, const char* name, auto body) {
  lua::push_host_function(L, std::move(body));
  lua_setfield(L, -2, name);
}

}  // namespace

void register_hid_api(lua_State* L, const ContextPtr& context) {
  auto api = context->system.hid ? context->system.hid : resource::controller::system_hid_api();
  if (auto started = api->start(); !started) {
    args::raise_text(L, fmt::format("Failed to initialise HID API: {}", started.error()));
  }
  auto table = std::make_shared<HidDeviceTable>(std::move(api), context->signal);
  set_function(L, "hid_enumerate", [table](lua_State* L) -> int {
    uint16_t vid = lua_isnoneornil(L, 1) ? 0 : args::check_u16(L, 1);
    uint16_t pid = lua_isnoneornil(L, 2) ? 0 : args::check_u16(L, 2);
    auto devices = unwrap(L, table->enumerate(vid, pid));
    lua_createtable(L, static_cast<int>(devices.size()), 0);
    for (size_t i = 0; i < devices.size(); ++i) {
      push_device(L, devices[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
  });
  set_function(L, "hid_open", [table](lua_State* L) -> int {
    uint16_t vid = args::check_u16(L, 1);
    uint16_t pid = args::check_u16(L, 2);
    auto serial = args::check_optional_text(L, 3);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->open(vid, pid, serial))));
    return 1;
  });
  set_function(L, "hid_open_path", [table](lua_State* L) -> int {
    std::string path = args::check_bytes(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->open_path(path))));
    return 1;
  });
  set_function(L, "hid_write", [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    std::string data = args::check_bytes(L, 2);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->write(handle, data))));
    return 1;
  });
  set_function(L, "hid_read", [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    uint64_t length = args::check_size(L, 2);
    int32_t timeout = lua_isnoneornil(L, 3) ? 0 : args::check_i32(L, 3);
    std::string data = unwrap(L, table->read(handle, length, timeout));
    lua_pushlstring(L, data.data(), data.size());
    return 1;
  });
  set_function(L, "hid_send_feature_report", [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    std::string data = args::check_bytes(L, 2);
    lua_pushinteger(L, static_cast<lua_Integer>(unwrap(L, table->send_feature_report(handle, data))));
    return 1;
  });
  set_function(L, "hid_get_feature_report", [table](lua_State* L) -> int {
    int64_t handle = args::check_integer(L, 1);
    uint64_t length = args::check_size(L, 2);
    uint8_t report_id = lua_isnoneornil(L, 3) ? 0 : args::check_u8(L, 3);
    std::string data = unwrap(L, table->get_feature_report(handle, length, report_id));
    lua_pushlstring(L, data.data(), data.size());
    return 1;
  });
  set_function(L, "hid_close", [table](lua_State* L) -> int {
    if (auto closed = table->close(args::check_integer(L, 1)); !closed) args::raise_text(L, closed.error());
    return 0;
  });
}

}  // namespace plugin::extension::api
