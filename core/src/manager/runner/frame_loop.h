#pragma once
// The frame loop of one device's runner thread: about sixty times a second it expires idle edit
// previews, reads the settings tree, renders every output and segment with its effect, applies
// brightness and layout, paints previews and locked LEDs, writes the frame to the controller in
// one call and publishes the colours as "device-led-update". Frames are paced on absolute
// deadlines, starting on one grid shared by all devices; a late frame is followed at once by the
// next one, and that one by the next a full period later, never by a burst.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backoff.h"
#include "events/event.h"
#include "manager/device.h"
#include "manager/edit_preview.h"
#include "manager/layout/writer.h"
#include "manager/lock.h"
#include "manager/runner/clock.h"
#include "manager/runner/runner.h"
#include "manager/runner/runtime.h"
#include "plugin/effect/catalog.h"
#include "resource/controller/controller.h"

namespace manager::runner {

inline constexpr std::chrono::nanoseconds kFramePeriod{16'666'000};
// A range whose effect could not be made waits this long before it is tried again, twice as long
// after each further failure, up to the cap.
inline constexpr std::chrono::milliseconds kCreationRetryFirst{1'000};
inline constexpr std::chrono::milliseconds kCreationRetryMax{30'000};

// Everything the thread owns; it holds no reference to the device map or the manager.
struct RunnerContext {
  std::string port;
  std::shared_ptr<RunnerStatus> status;
  std::shared_ptr<EditPreviewStore> edit_previews;
  std::shared_ptr<DeviceSettings> settings;
  std::shared_ptr<LedLockStore> led_locks;
  std::shared_ptr<resource::controller::LockedController> controller;
  std::shared_ptr<events::EventEmitter> emitter;
  std::shared_ptr<const plugin::effect::catalog::EffectCatalog> catalog;
  std::shared_ptr<RunnerClock> clock;
};

// (output id, segment id); no segment id for a runtime that renders a whole output.
struct RuntimeKey {
  std::string output_id;
  std::optional<std::string> segment_id;

  auto operator<=>(const RuntimeKey&) const = default;
  bool operator==(const RuntimeKey&) const = default;
};

// Appends the "device-led-update" payload, {"colors": [{"b", "g", "r"}...], "port"} as compact JSON
// with sorted keys, to `out`; the port comes already written as a JSON string.
void append_device_led_update_json(std::string& out, std::string_view quoted_port, std::span<const uint8_t> colors);
// The most bytes that appends for `leds` LEDs.
size_t device_led_update_size(std::string_view quoted_port, size_t leds);

class DeviceFrameLoop {
 public:
  explicit DeviceFrameLoop(RunnerContext context);

  // One frame; false when the controller write failed (nothing is emitted then).
  bool run_frame();
  // Frames until the running flag is cleared or a write fails. A device slower than the frame
  // rate is given its next frame only once it has taken the last one (the frame is rendered then,
  // so it carries the newest colours); its frame rate falls to what it can take.
  void run();

  const std::map<RuntimeKey, SegmentRuntime>& runtimes() const { return runtimes_; }

 private:
  // One rendered range of an output.
  struct RenderJob {
    RuntimeKey key;
    std::optional<SegmentEffectConfig> config;
    size_t output_index = 0;  // into frame_
    uint64_t offset = 0;
    uint64_t leds_count = 0;
    std::optional<MatrixMap> matrix;
    bool flip_horizontal = false;
    bool flip_vertical = false;
    SegmentType segment_type = SegmentType::Linear;
    uint8_t brightness = 100;
  };
  struct OutputEntry {
    std::string id;
    uint64_t leds_count = 0;
    std::optional<size_t> preview;  // into previews_ while the output is previewed
  };

  void expire_previews(Instant now);
  // Reads this frame's previews and brings the jobs up to date with the settings tree, the
  // catalog and which outputs are previewed; they are worked out again only when one changed.
  void build_jobs(Instant now);
  bool jobs_current(const DeviceScopeState& tree, std::optional<uint64_t> catalog_generation) const;
  // The LED range this frame previews on an output of the tree, if it is previewed.
  std::optional<uint64_t> preview_range(size_t output_index) const;
  void render_jobs(Instant now);
  // Whether a range with no runtime is to be tried with `wanted` now: not while it waits after a
  // failure with the same settings and catalog, nor ever while a load cut off holds them.
  bool creation_due(const RuntimeKey& key, const FailedSwitch& wanted, Instant now) const;
  // Records that the job's runtime could not be made and logs the cause when it is new. A failed
  // switch is tried again on the next frame, since leaving the old effect may have freed what the
  // new one lacked; a failed creation waits for its back-off.
  void note_creation_failure(const RenderJob& job, FailedSwitch wanted, const std::string& error, bool at_switch);
  void compose();
  bool write();
  // Waits until `due` and until the controller has no backlog, in one sleep where it can: a device
  // still sending the last frame at the deadline costs no second wake-up, and an idle one (or one
  // that knows exactly when it is done) is asked once. False when the runner was stopped meanwhile
  // (the flag is read after the pause).
  bool pause_until(Instant due);

  RunnerContext ctx_;
  std::string quoted_port_;  // the port as a JSON string, for the event
  std::map<RuntimeKey, SegmentRuntime> runtimes_;
  // The last creation failure per range. Its cause is logged once. A load costs the whole device
  // its frames while it runs, so the range is tried again only after a back-off, or at once when
  // anything it was tried with changes: its settings or grid, or the catalog (a plugin installed,
  // refreshed, switched on or off). One whose loading was cut off holds the settings it failed
  // with: the same code is not loaded again until they change (the user selects it again, or a
  // plugin reload restarts the loop).
  struct CreationFailure {
    std::string error;
    FailedSwitch tried;
    std::optional<uint64_t> catalog_generation;
    common::Backoff backoff{kCreationRetryFirst, kCreationRetryMax};
    Instant retry_at;
    bool held = false;
  };
  std::map<RuntimeKey, CreationFailure> creation_failures_;
  std::vector<OutputEntry> outputs_;
  std::vector<RenderJob> jobs_;
  // This frame's preview of each output of the tree, in its order.
  std::vector<std::optional<EditPreviewFrame>> previews_;
  // What the jobs were built from.
  struct JobSources {
    bool built = false;
    DeviceScopeState tree;
    std::optional<uint64_t> catalog_generation;
    std::vector<std::optional<uint64_t>> preview_ranges;  // per output of the tree
  };
  JobSources built_from_;
  resource::controller::Frame frame_;  // its buffers keep their storage from frame to frame
  std::vector<uint8_t> event_colors_;
};

// The thread's entry: runs the loop, records how it ended, then drops the context.
void run_device_runner(RunnerContext context);

}  // namespace manager::runner
