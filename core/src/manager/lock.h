#pragma once
// LED locks: extensions take single LEDs of an output away from the effects and choose their
// colours themselves. The store knows nothing of devices; it is keyed by the (port, output id)
// the caller names, so a lock on an output a device lacks simply never reaches a frame. Locks
// live in memory only and outlive device disconnection.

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

#include "manager/runner/demand.h"
#include "model/device_records.h"
#include "model/layout.h"

namespace manager {

struct LedLock {
  std::string owner;  // id of the extension holding the lock
  Color color;

  bool operator==(const LedLock&) const = default;
};

// Both lists keep request order; an index requested twice is answered twice.
struct LockLedsOutcome {
  std::vector<uint64_t> accepted;
  std::vector<uint64_t> rejected;

  bool operator==(const LockLedsOutcome&) const = default;
};

class LedLockStore final : public runner::RunnerDemand {
 public:
  // `output_ids_of` names the outputs of a device's settings tree for the runner demand.
  explicit LedLockStore(runner::OutputIdsOf output_ids_of);

  // Takes every free index for `owner` with `color`; indices `owner` already holds count as
  // accepted and keep their colour. The output's entry is created even when nothing is accepted.
  // Notifies [port] when anything was accepted.
  LockLedsOutcome lock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                            std::span<const uint64_t> indices, Color color);
  // Recolours the listed LEDs that `owner` holds; other pairs are skipped. No notification.
  void set_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                std::span<const std::pair<uint64_t, Color>> leds);
  // Frees the listed LEDs that `owner` holds and drops the output's entry once it is empty.
  // Notifies [port] when at least one lock was removed.
  void unlock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                   std::span<const uint64_t> indices);
  // Frees every lock of `owner` (an extension that stopped) and drops all empty entries.
  // Notifies the ports where it held locks, sorted, when there are any.
  void release_owner(std::string_view owner);

  // Locked outputs matching the optional filters, ordered by port then output id, each with its
  // LEDs by index. Empty entries are listed with a count of 0.
  std::vector<api::dto::OutputLockState> get_led_locks(const std::optional<std::string>& port,
                                                       const std::optional<std::string>& output_id) const;
  std::vector<api::dto::OutputLockState> locks_for_ports(std::span<const std::string> ports) const;

  // Paints the output's locked colours over `frame` (three bytes per LED, red first); indices
  // past the end of the frame are ignored.
  void apply_to_frame(std::string_view port, std::string_view output_id, std::span<uint8_t> frame) const;
  bool output_has_locks(std::string_view port, std::string_view output_id) const;
  // True when any of `output_ids`, asked in order, has a lock.
  bool outputs_have_locks(std::string_view port, std::span<const std::string> output_ids) const;

  // A device with locks on any of its outputs needs its runner.
  bool demands_runner(std::string_view port, const DeviceScopeState& settings) const override;

  // Installs the change callback, dropping any previous one.
  void set_change_callback(PortsChangedCallback callback);

 private:
  using Key = OutputKey;
  using KeyView = OutputKeyView;
  using KeyLess = OutputKeyLess;
  using Leds = std::map<uint64_t, LedLock>;
  using LockMap = std::map<Key, Leds, KeyLess>;

  LockMap::const_iterator find(std::string_view port, std::string_view output_id) const;
  template <class Match>
  std::vector<api::dto::OutputLockState> collect(Match&& match) const;
  void notify(const std::vector<std::string>& ports) const;

  runner::OutputIdsOf output_ids_of_;
  mutable std::shared_mutex locks_mutex_;
  LockMap locks_;
  mutable std::shared_mutex callback_mutex_;
  PortsChangedCallback change_callback_;
};

}  // namespace manager
