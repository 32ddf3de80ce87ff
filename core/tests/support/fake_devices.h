#pragma once
// Devices for tests that need a populated device manager: a fake controller attached the way
// discovery attaches one, and effects selected at a scope.

#include <memory>
#include <string>

#include "manager/devices.h"
#include "model/scope.h"
#include "support/fake_controller.h"

namespace test_support {

// Attaches a controller over `state` (without applying any stored configuration); gives the
// device's port.
std::string attach_fake(manager::DeviceManager& manager, const std::shared_ptr<FakeControllerState>& state,
                        manager::CandidateKind kind = manager::CandidateKind::Probed);
// Attaches and restores the device's stored configuration, as discovery does.
std::string attach_and_restore(manager::DeviceManager& manager, const std::shared_ptr<FakeControllerState>& state,
                               manager::CandidateKind kind = manager::CandidateKind::Probed);
// Makes `effect_id` the scope's own effect (the scope as addressed, canonical form applied).
void select_effect(manager::DeviceManager& manager, const manager::Scope& scope, const std::string& effect_id);

}  // namespace test_support
