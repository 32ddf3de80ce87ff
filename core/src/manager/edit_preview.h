#pragma once
// LED edit preview: a client lights chosen LED positions of one output directly, bypassing the
// effects, while it edits that output. The store is bookkeeping only: sessions, their colours and
// timing, range checks on the client's writes, expiry of abandoned sessions, and a change
// callback that lets the manager re-evaluate the device's runner. Resizing the output for the
// preview and painting it belong to the manager operations and the frame runner.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "manager/runner/demand.h"
#include "model/layout.h"

namespace manager {

using PreviewClock = std::chrono::steady_clock;
using PreviewInstant = PreviewClock::time_point;
// Source of the current monotonic instant; tests install a clock they move by hand.
using PreviewNow = std::function<PreviewInstant()>;

// A session untouched for this long is expired by its device's runner.
inline constexpr std::chrono::seconds kEditPreviewIdleLimit{5};

inline constexpr std::string_view kPreviewSessionNotFound = "LED edit preview session not found";
inline constexpr std::string_view kPreviewSessionIdMismatch = "LED edit preview session id mismatch";
inline constexpr std::string_view kPreviewOffsetExceedsRange = "LED edit preview offset exceeds preview range";
inline constexpr std::string_view kPreviewColorsExceedRange = "LED edit preview colors exceed preview range";

// The colours of consecutive positions from `offset` on; offset + colors.size() <= range.
struct EditPreviewFrame {
  std::vector<Color> colors;
  uint64_t range = 0;  // the session's range when the frame was written
  uint64_t offset = 0;

  bool operator==(const EditPreviewFrame&) const = default;
};

struct EditPreviewSession {
  std::string session_id;
  std::string output_id;                  // kept so a session taken out of the store still names its output
  std::optional<EditPreviewFrame> frame;  // absent until the first successful update
  PreviewInstant last_touch;
  uint64_t restore_leds_count = 0;  // the output's LED count once the preview is over
  uint64_t range = 0;               // positions 0 .. range - 1 may be addressed

  bool operator==(const EditPreviewSession&) const = default;
};

class EditPreviewStore final : public runner::RunnerDemand {
 public:
  explicit EditPreviewStore(PreviewNow now = &PreviewClock::now);

  // Opens a session on the output. Beginning the open session again (same id) only touches it and
  // returns a copy of it; otherwise a new session without frame replaces any other one, which is
  // returned so the caller can restore its LED count.
  std::optional<EditPreviewSession> begin(std::string_view port, std::string_view output_id,
                                          std::string_view session_id, uint64_t restore_leds_count, uint64_t range);
  // Replaces the session's frame with `colors` from `offset` on. Notifies [port] when the session
  // had no frame yet. A refused update changes nothing, not even the session's last touch.
  common::Result<EditPreviewFrame> update(std::string_view port, std::string_view output_id,
                                          std::string_view session_id, uint64_t offset, std::vector<Color> colors);
  common::Status keepalive(std::string_view port, std::string_view output_id, std::string_view session_id);
  // Removes the session and notifies [port].
  common::Result<EditPreviewSession> end(std::string_view port, std::string_view output_id,
                                         std::string_view session_id);
  // Removes the port's sessions idle for the limit or longer at `now`; notifies [port] when any
  // were removed. The caller restores each one's LED count.
  std::vector<EditPreviewSession> take_expired(std::string_view port, PreviewInstant now);

  std::optional<EditPreviewFrame> active_colors(std::string_view port, std::string_view output_id) const;
  // The LED count to restore follows changes of the output's count made while a preview is open.
  void set_restore_leds_count(std::string_view port, std::string_view output_id, uint64_t leds_count);

  // A device needs its runner while one of its sessions has colours to show.
  bool demands_runner(std::string_view port, const DeviceScopeState& settings) const override;
  bool port_has_frame(std::string_view port) const;

  // Installs the change callback, dropping any previous one.
  void set_change_callback(PortsChangedCallback callback);

 private:
  using Key = OutputKey;
  using KeyView = OutputKeyView;
  using KeyLess = OutputKeyLess;
  using SessionMap = std::map<Key, EditPreviewSession, KeyLess>;

  // The session of the output when it exists and carries `session_id`, else the error text.
  common::Result<SessionMap::iterator> find_session(std::string_view port, std::string_view output_id,
                                                    std::string_view session_id);
  void notify(std::string_view port) const;

  PreviewNow now_;
  mutable std::shared_mutex sessions_mutex_;
  SessionMap sessions_;
  // The size of sessions_, written under its lock: the frame runners, which ask every frame, skip
  // the lock while no output is previewed anywhere.
  std::atomic<size_t> session_count_{0};
  mutable std::shared_mutex callback_mutex_;
  PortsChangedCallback change_callback_;
};

}  // namespace manager
