#include "manager/device.h"

#include <algorithm>
#include <tuple>

namespace manager {

void ControllerCandidate::shutdown() const {
  if (!controller) return;
  if (auto guard = controller->lock()) (void)(*guard)->shutdown();
}

LogicalDevice LogicalDevice::create(std::string port, ControllerCandidate candidate,
                                    const std::vector<resource::controller::ControllerOutput>& outputs,
                                    const EffectCatalog& catalog) {
  LogicalDevice device;
  device.port = std::move(port);
  device.device_path = candidate.device_path;
  device.path_key = candidate.path_key;
  device.active_controller_id = candidate.id;
  device.id = candidate.identity.key();
  device.settings = std::make_shared<DeviceSettings>();
  device.settings->state = DeviceScopeState::create(outputs, catalog);
  std::string key = candidate.id;
  device.candidates.emplace(std::move(key), std::move(candidate));
  return device;
}

const ControllerCandidate* LogicalDevice::active_candidate() const {
  auto it = candidates.find(active_controller_id);
  return it == candidates.end() ? nullptr : &it->second;
}

common::Status LogicalDevice::refresh_from_active_controller(const EffectCatalog& catalog) {
  const auto* active = active_candidate();
  if (active == nullptr) return common::fail(std::string(kActiveCandidateMissing));
  auto controller = active->controller;
  std::vector<resource::controller::ControllerOutput> outputs;
  {
    auto guard = controller->lock();
    if (!guard) return common::fail(std::string(resource::controller::kControllerLockBroken));
    outputs = (*guard)->outputs();
  }
  std::lock_guard lock(settings->mutex);
  config::apply_plugin_default_effect(settings->state, outputs, catalog);
  return {};
}

std::string LogicalDevice::location() const {
  if (const auto* active = active_candidate()) return active->location;
  return candidates.empty() ? std::string() : candidates.begin()->second.location;
}

void LogicalDevice::set_id(std::string device_id) {
  id = std::move(device_id);
  for (const auto& [candidate_id, candidate] : candidates) {
    if (candidate.controller) candidate.controller->assign_device_id(id);
  }
}

std::vector<DeviceIdentity> LogicalDevice::candidate_identities() const {
  std::vector<DeviceIdentity> identities;
  for (const auto& [id, candidate] : candidates) identities.push_back(candidate.identity);
  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  return identities;
}

}  // namespace manager

namespace manager::device {

BuiltCandidate candidate_from_controller(std::unique_ptr<resource::controller::Controller> controller,
                                         CandidateKind kind, uint64_t order) {
  BuiltCandidate built;
  auto& candidate = built.candidate;
  candidate.controller = std::make_shared<resource::controller::LockedController>(std::move(controller));
  auto guard = candidate.controller->lock();  // a new lock cannot be broken
  candidate.id = (*guard)->port();
  candidate.port_key = HardwareId::key_for_path(candidate.id);
  std::string path = (*guard)->device_path();
  std::string_view trimmed = trim_unicode(path);
  candidate.device_path = trimmed.empty() ? candidate.id : std::string(trimmed);
  candidate.path_key = HardwareId::grouping_key(candidate.device_path);
  candidate.controller_id = (*guard)->controller_id();
  candidate.identity = (*guard)->identity();
  candidate.location = (*guard)->location();
  candidate.plugin_id = (*guard)->plugin_id();
  built.outputs = (*guard)->outputs();
  candidate.order = order;
  candidate.kind = kind;
  return built;
}

std::string choose_active_controller(const std::map<std::string, ControllerCandidate>& candidates,
                                     const std::optional<std::string>& preferred_controller_id) {
  bool preference_matches =
      preferred_controller_id && std::any_of(candidates.begin(), candidates.end(), [&](const auto& entry) {
        return entry.second.controller_id == *preferred_controller_id;
      });
  const ControllerCandidate* best = nullptr;
  auto rank = [](const ControllerCandidate& c) { return std::make_tuple(c.kind == CandidateKind::Extension, c.order); };
  for (const auto& [id, candidate] : candidates) {
    if (preference_matches && candidate.controller_id != *preferred_controller_id) continue;
    if (best == nullptr || rank(candidate) < rank(*best)) best = &candidate;
  }
  return best ? best->id : std::string();
}

std::string first_id(const DeviceMap& devices, const ControllerCandidate& candidate) {
  std::string key = candidate.identity.key();
  for (const auto& [port, device] : devices) {
    bool held = device.id == key || std::any_of(device.candidates.begin(), device.candidates.end(),
                                                [&](const auto& c) { return c.second.identity.key() == key; });
    if (held) return candidate.identity.located_key(candidate.location);
  }
  return key;
}

std::optional<std::string> find_port_by_candidate(const DeviceMap& devices, std::string_view candidate_id) {
  for (const auto& [port, device] : devices) {
    if (device.candidates.contains(std::string(candidate_id))) return port;
  }
  return std::nullopt;
}

std::vector<std::string> candidates_on_ports(const DeviceMap& devices, const std::set<std::string>& port_keys) {
  std::vector<std::string> ids;
  if (port_keys.empty()) return ids;
  for (const auto& [port, device] : devices) {
    for (const auto& [id, candidate] : device.candidates) {
      if (candidate.kind == CandidateKind::Probed && !candidate.held && port_keys.contains(candidate.port_key)) {
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace manager::device
