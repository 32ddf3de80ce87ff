#pragma once
// The state of one device driven by a controller plugin, shared by its `LuaController` and the
// script's `device` object, and the transport behind it: a serial port or the HID interfaces of
// one physical device.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/identity.h"
#include "resource/controller/controller.h"
#include "resource/controller/hid.h"
#include "resource/controller/serial_port.h"

namespace plugin::controller::runtime {

inline constexpr std::string_view kDeviceMutexPoisoned = "Device mutex poisoned";

// The largest LED count a script may declare, and the largest buffer one read or feature report
// allocates: a typo in a script must not make every frame allocate gigabytes.
inline constexpr uint64_t kMaxLedCount = 65536;
inline constexpr size_t kMaxReadBytes = 65536;

// The HID interfaces of one physical device that a script may address.
struct HidInterfaceSet {
  struct Entry {
    std::string path;
    std::unique_ptr<resource::controller::HidDevice> device;
  };

  std::string primary_path;
  std::optional<int32_t> primary_interface;
  std::unique_ptr<resource::controller::HidDevice> primary;
  std::map<int32_t, Entry> numbered;
  std::map<std::string, std::unique_ptr<resource::controller::HidDevice>> unnumbered;

  // None: the primary; a number or a path text as a script names it. Null when not found.
  using Selector = std::variant<std::monostate, int32_t, std::string>;
  resource::controller::HidDevice* find(const Selector& selector) const;
};

using DeviceTransport = std::variant<std::unique_ptr<resource::controller::SerialIo>, HidInterfaceSet>;

struct ControllerDeviceState {
  std::string controller_id;
  std::string controller_name;
  std::string controller_port;
  std::string device_path;
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string serial_id;
  std::vector<resource::controller::ControllerOutput> outputs;
  std::optional<std::string> image_url;
  DeviceTransport transport;
  std::optional<int32_t> interface_number;
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> product_id;
  manager::DeviceType device_type = manager::DeviceType::Light;
  std::map<std::string, resource::controller::Rgb, std::less<>> frame_colors;

  bool is_serial() const { return transport.index() == 0; }
  resource::controller::SerialIo* serial() const {
    auto* port = std::get_if<0>(&transport);
    return port ? port->get() : nullptr;
  }
  const HidInterfaceSet* hid() const { return std::get_if<1>(&transport); }
};

// The state behind the device mutex. A holder that leaves by an exception marks the mutex
// broken; every later holder is refused.
class SharedDeviceState {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, SharedDeviceState& owner)
        : lock_(std::move(lock)), owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    ControllerDeviceState& operator*() const { return owner_->state_; }
    ControllerDeviceState* operator->() const { return &owner_->state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    SharedDeviceState* owner_;
    int exceptions_;
  };

  explicit SharedDeviceState(ControllerDeviceState state) : state_(std::move(state)) {}

  // Nothing when the mutex was left broken.
  std::optional<Guard> lock() {
    std::unique_lock guard(mutex_);
    if (broken_) return std::nullopt;
    return Guard(std::move(guard), *this);
  }
  void mark_broken() {
    std::lock_guard guard(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  ControllerDeviceState state_;
};

}  // namespace plugin::controller::runtime
