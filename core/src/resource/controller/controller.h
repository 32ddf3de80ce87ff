#pragma once
// The one interface through which Core talks to a piece of lighting hardware, and the records it
// exchanges: the description of an output and the colour frame.
//
// The owner keeps every controller behind its own lock (`LockedController`) and calls each
// operation with that lock held, so one controller never runs two operations at once. The
// describing getters (port .. plugin_id) are the exception: they read only what the controller
// keeps about its device, never wait on the device, and may be called from any thread without
// that lock, so describing a device never waits for a frame that is being written.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/left_behind.h"
#include "common/result.h"
#include "model/identity.h"
#include "model/layout.h"
#include "resource/controller/backlog.h"

namespace resource::controller {

// One output (one LED chain or zone) as the controller describes it.
struct ControllerOutput {
  std::string id;  // unique within the controller; the key of frames and LED-count changes
  std::string name;
  manager::SegmentType output_type = manager::SegmentType::Single;
  uint64_t leds_count = 0;  // the number of colours `update` takes for this output
  std::optional<manager::MatrixMap> matrix;
  manager::OutputCapabilities capabilities;
  std::optional<std::string> default_effect;  // effect id proposed for a new output
  manager::LayoutTransform transform;

  bool operator==(const ControllerOutput&) const = default;
};

// Three bytes per LED: red, green, blue.
using Rgb = std::vector<uint8_t>;
// (output id, colours) pairs. Pairs naming no output are ignored, a later duplicate wins and an
// output without a pair shows black.
using Frame = std::vector<std::pair<std::string, Rgb>>;

// What a controller says about its device, for the device's client record.
struct ControllerFacts {
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string serial_id;
  std::string controller_id;
  std::string controller_name;
  manager::DeviceType device_type = manager::DeviceType::Unknown;
  std::optional<std::string> image_url;
};

class Controller {
 public:
  virtual ~Controller() = default;

  virtual std::string port() const = 0;
  virtual std::string device_path() const = 0;
  virtual std::string manufacturer() const = 0;
  virtual std::string model() const = 0;
  virtual std::string description() const = 0;
  virtual std::string serial_id() const = 0;
  virtual std::string controller_id() const = 0;
  virtual std::string controller_name() const = 0;
  virtual manager::DeviceType device_type() const = 0;
  virtual std::optional<std::string> image_url() const = 0;
  virtual std::optional<std::string> plugin_id() const = 0;
  // The plugin version whose code drives the device, with the port it keeps open; none for a
  // built-in driver. Fixed for the controller's life.
  virtual std::shared_ptr<const common::PluginRef> driving_plugin() const { return nullptr; }
  // A copy of the current outputs, in the controller's order.
  virtual std::vector<ControllerOutput> outputs() const = 0;

  // Writes one frame; an error means the frame did not reach the device.
  virtual common::Status update(const Frame& frame) = 0;
  virtual common::Status set_output_led_count(std::string_view output_id, uint64_t leds_count) = 0;
  virtual common::Status update_output(std::string_view output_id, uint64_t leds_count,
                                       const std::optional<manager::MatrixMap>& matrix) = 0;
  // Releases the device; called once when the owner discards the controller.
  virtual common::Status shutdown() = 0;

  // How long the device still needs for what it was sent when it is slower than the frames (a
  // serial port at its baud rate); none when it can take the next frame now. The frame runner
  // renders the next frame only then, so the newest colours go out and no stale frames queue.
  virtual Backlog backlog() const { return {}; }
  // The port is gone for good (a hung-up serial port): no later write can succeed, and the
  // device is handled as unplugged.
  virtual bool port_gone() const { return false; }

  // Where the device is plugged in, told apart from identical devices by it: the instance of
  // its device path (a USB port), else the device path, or the port when that is blank. Read
  // without the controller's mutex, like the describing getters.
  virtual std::string location() const {
    std::string path = device_path();
    return manager::HardwareId::location_of(manager::trim_unicode(path).empty() ? port() : path);
  }
  // Core tells the controller the id its device is stored under, whenever that id is set. Called
  // without the controller's mutex (never waiting for a frame); an implementation that keeps it
  // guards it itself.
  virtual void assign_device_id(std::string_view /*device_id*/) {}

  // Composed the same way by every implementation.
  manager::DeviceIdentity identity() const { return manager::DeviceIdentity{manufacturer(), model(), serial_id()}; }
  std::string device_id() const { return identity().key(); }
  ControllerFacts facts() const {
    return ControllerFacts{manufacturer(),  model(),           description(), serial_id(),
                           controller_id(), controller_name(), device_type(), image_url()};
  }

  // A black frame of every output's LED count.
  virtual common::Status turn_off() {
    Frame frame;
    for (const auto& output : outputs()) frame.emplace_back(output.id, Rgb(output.leds_count * 3, 0));
    return update(frame);
  }
};

// How long one holder of a controller's lock may keep it before a waiter takes the holder for
// stuck. A call into a controller plugin is cut at its time limit, and device I/O has time-outs
// of its own; a holder past this waits on a call no interrupt reaches (a C function in a hook).
inline constexpr std::chrono::milliseconds kControllerStuckAfter{5000};

// A controller behind its own lock, shared by its candidate and the device's frame runner. A
// holder whose operation failed abnormally marks the lock broken; later holders see the mark. A
// holder that keeps the lock past its limit leaves the controller stuck: waiters and later
// holders are refused, so nobody waits for it for ever.
class LockedController {
 public:
  class Guard {
   public:
    explicit Guard(LockedController& owner) : owner_(&owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release();
    }
    Controller& operator*() const { return *owner_->controller_; }
    Controller* operator->() const { return owner_->controller_.get(); }
    // The operation in hand failed abnormally: every later holder is refused.
    void mark_broken() const;

   private:
    LockedController* owner_;
  };

  explicit LockedController(std::unique_ptr<Controller> controller,
                            std::chrono::steady_clock::duration stuck_after = kControllerStuckAfter)
      : controller_(std::move(controller)), stuck_after_(stuck_after) {}

  // Read without the lock (see the describing getters of Controller).
  ControllerFacts facts() const { return controller_->facts(); }
  std::shared_ptr<const common::PluginRef> driving_plugin() const { return controller_->driving_plugin(); }
  void assign_device_id(std::string_view device_id) { controller_->assign_device_id(device_id); }

  // Waits while another holder has the lock, at most until it has held it for the limit. Nothing
  // when the lock was left broken or the controller is stuck.
  std::optional<Guard> lock();
  // A holder kept the lock past the limit.
  bool stuck() const;
  // The holder is known to be stuck (its thread was given up on): from now on waiters and later
  // holders are refused at once.
  void mark_stuck();

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unique_ptr<Controller> controller_;
  std::chrono::steady_clock::duration stuck_after_;
  bool held_ = false;
  std::chrono::steady_clock::time_point held_since_;
  bool broken_ = false;
  bool stuck_ = false;
};

inline void LockedController::Guard::mark_broken() const {
  std::lock_guard lock(owner_->mutex_);
  owner_->broken_ = true;
}

inline std::optional<LockedController::Guard> LockedController::lock() {
  std::unique_lock lock(mutex_);
  while (held_ && !stuck_) {
    if (released_.wait_until(lock, held_since_ + stuck_after_) == std::cv_status::timeout && held_ &&
        std::chrono::steady_clock::now() >= held_since_ + stuck_after_) {
      stuck_ = true;
      released_.notify_all();
    }
  }
  if (broken_ || stuck_) return std::nullopt;
  held_ = true;
  held_since_ = std::chrono::steady_clock::now();
  return Guard(*this);
}

inline bool LockedController::stuck() const {
  std::lock_guard lock(mutex_);
  return stuck_;
}

inline void LockedController::mark_stuck() {
  {
    std::lock_guard lock(mutex_);
    stuck_ = true;
  }
  released_.notify_all();
}

inline void LockedController::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

inline constexpr std::string_view kControllerLockBroken = "Controller lock poisoned";

}  // namespace resource::controller
