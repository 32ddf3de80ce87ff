#pragma once
// Logical devices and their controller candidates: every controller whose device path leads to
// the same path key is one candidate of one logical device, exactly one of which is active and
// drives the hardware. Everything here runs with the device map locked by the caller, except
// building a candidate, which runs before.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manager/runner/runner.h"
#include "manager/scope_state.h"
#include "model/identity.h"
#include "resource/controller/controller.h"

namespace manager {

// Who supplied a candidate's controller.
enum class CandidateKind : uint8_t {
  Probed = 0,     // hardware discovery: a built-in driver or a controller plugin claimed a port
  Mdns = 1,       // network service discovery
  Extension = 2,  // registered by an extension plugin
};

struct ControllerCandidate {
  std::string id;           // the controller's port; the key inside its device
  std::string port_key;     // port key of `id`
  std::string device_path;  // trimmed; the port when blank
  std::string path_key;     // candidates with equal path keys belong to one device
  std::string controller_id;
  DeviceIdentity identity;
  std::string location;  // where the device is plugged in (Controller::location)
  std::optional<std::string> plugin_id;
  std::shared_ptr<resource::controller::LockedController> controller;
  uint64_t order = 0;  // a smaller number was attached earlier
  CandidateKind kind = CandidateKind::Probed;
  // The device's runner was given up inside a call of this controller's plugin: the call keeps
  // the controller, and with it the port, until Core restarts. Nothing drives it any more, and a
  // rescan leaves it in place (a new controller could not open the port).
  bool held = false;

  // Releases the controller; a controller whose lock was left broken is skipped silently.
  void shutdown() const;
};

// A device's settings tree behind its settings lock, shared with its frame runner.
struct DeviceSettings {
  std::mutex mutex;
  DeviceScopeState state;
};

struct LogicalDevice {
  std::string port;  // key in the device map; never changes
  std::string device_path;
  std::string path_key;
  std::string id;                    // device id: the key of its configuration file
  bool bound = false;                // its file is its own, no other device's: it runs with its settings or wrote it
  std::string active_controller_id;  // the active candidate's id
  std::optional<std::string> preferred_controller_id;  // a controller id; absent = automatic choice
  std::map<std::string, ControllerCandidate> candidates;
  std::shared_ptr<DeviceSettings> settings;
  std::unique_ptr<runner::RunnerHandle> runner;

  // A device holding the one candidate, with a settings tree for its outputs.
  static LogicalDevice create(std::string port, ControllerCandidate candidate,
                              const std::vector<resource::controller::ControllerOutput>& outputs,
                              const EffectCatalog& catalog);

  // The candidate named by `active_controller_id`; null only while the invariant is broken.
  const ControllerCandidate* active_candidate() const;
  // Reads the active controller's outputs, then reconciles the settings tree with them (never
  // holding both locks). Fails only when there is no active candidate or its lock is broken.
  common::Status refresh_from_active_controller(const EffectCatalog& catalog);
  // Distinct identities of all candidates, sorted.
  std::vector<DeviceIdentity> candidate_identities() const;
  // Where the device is plugged in: its active candidate's location.
  std::string location() const;
  // Sets the id and tells every candidate's controller.
  void set_id(std::string device_id);
};

using DeviceMap = std::map<std::string, LogicalDevice, std::less<>>;

inline constexpr std::string_view kActiveCandidateMissing = "active controller candidate missing";
// The state of a device record whose active candidate is held.
inline constexpr std::string_view kDeviceStuckState = "stuck";

}  // namespace manager

namespace manager::device {

struct BuiltCandidate {
  ControllerCandidate candidate;
  std::vector<resource::controller::ControllerOutput> outputs;  // not kept by the candidate
};

// Wraps the controller in its own lock and reads what the candidate records.
BuiltCandidate candidate_from_controller(std::unique_ptr<resource::controller::Controller> controller,
                                         CandidateKind kind, uint64_t order);

// Among the candidates whose controller id equals the preference (when any does), else all: the
// earliest non-extension candidate, else the earliest extension one. Empty without candidates.
std::string choose_active_controller(const std::map<std::string, ControllerCandidate>& candidates,
                                     const std::optional<std::string>& preferred_controller_id);

// The id a new device gets: its identity key when no other present device holds that key (as an
// identity or as its id), else the located key at the candidate's location.
std::string first_id(const DeviceMap& devices, const ControllerCandidate& candidate);

std::optional<std::string> find_port_by_candidate(const DeviceMap& devices, std::string_view candidate_id);
// The ids of probed candidates whose port key is in the set, sorted and distinct; held ones are
// left out.
std::vector<std::string> candidates_on_ports(const DeviceMap& devices, const std::set<std::string>& port_keys);

}  // namespace manager::device
