#pragma once
// The state of one device driven by a controller plugin, shared by its `LuaController` and the
// script's `device` object, and the transport behind it: a serial port or the HID interfaces of
// one physical device.

#include <atomic>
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

// The transport and what the running tick has written to it, both behind the transport's mutex.
struct DeviceLink {
  DeviceTransport transport;
  // While on_tick runs on a serial port: what the script writes, sent as one write when the tick
  // ends (or before it reads), so the frame goes out whole and a tick that fails sends nothing.
  std::optional<std::vector<uint8_t>> tick_output;

  // Sends what the tick has collected so far; ok when nothing waits.
  common::Status send_tick_output();
};

inline resource::controller::SerialIo* serial_of(const DeviceLink& link) {
  auto* port = std::get_if<0>(&link.transport);
  return port ? port->get() : nullptr;
}
inline const HidInterfaceSet* hid_of(const DeviceLink& link) { return std::get_if<1>(&link.transport); }

inline common::Status DeviceLink::send_tick_output() {
  auto* serial = serial_of(*this);
  if (!tick_output || tick_output->empty() || serial == nullptr) return {};
  auto written = serial->write_all(*tick_output);
  tick_output->clear();
  return written;
}

struct ControllerDeviceState {
  std::string controller_id;
  std::string controller_name;
  std::string controller_port;
  std::string device_path;
  std::string location;  // where the device is plugged in (Controller::location)
  // The id Core stores the device under, once it has bound it; until then the script's
  // device:device_id() gives the identity key.
  std::optional<std::string> device_id;
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string serial_id;
  std::vector<resource::controller::ControllerOutput> outputs;
  std::optional<std::string> image_url;
  std::optional<int32_t> interface_number;
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> product_id;
  manager::DeviceType device_type = manager::DeviceType::Light;
  std::map<std::string, resource::controller::Rgb, std::less<>> frame_colors;
};

// The device's records and its transport, each behind a mutex of its own: a read or write that
// waits on the device holds only the transport, so the records stay readable meanwhile. A holder
// that leaves by an exception marks both broken; every later holder is refused.
class SharedDeviceState {
 public:
  template <class T>
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, T& value, std::atomic<bool>& broken)
        : lock_(std::move(lock)), value_(&value), broken_(&broken), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) broken_->store(true);
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
    std::atomic<bool>* broken_;
    int exceptions_;
  };

  SharedDeviceState(ControllerDeviceState state, DeviceTransport transport)
      : state_(std::move(state)), link_{std::move(transport), std::nullopt} {}

  // Nothing when a holder left broken.
  std::optional<Guard<ControllerDeviceState>> lock() { return acquire(mutex_, state_); }
  std::optional<Guard<DeviceLink>> lock_transport() { return acquire(transport_mutex_, link_); }
  void mark_broken() { broken_.store(true); }

 private:
  template <class T>
  std::optional<Guard<T>> acquire(std::mutex& mutex, T& value) {
    std::unique_lock guard(mutex);
    if (broken_.load()) return std::nullopt;
    return Guard<T>(std::move(guard), value, broken_);
  }

  std::atomic<bool> broken_{false};
  std::mutex mutex_;
  ControllerDeviceState state_;
  std::mutex transport_mutex_;
  DeviceLink link_;
};

}  // namespace plugin::controller::runtime
