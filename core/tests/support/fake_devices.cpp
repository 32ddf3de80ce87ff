#include "support/fake_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "manager/layout/tree.h"

namespace test_support {

std::string attach_fake(manager::DeviceManager& manager, const std::shared_ptr<FakeControllerState>& state,
                        manager::CandidateKind kind) {
  auto attached = manager::devices::attach_controller(manager, make_fake(state), kind);
  EXPECT_TRUE(attached.has_value()) << "controller port already attached: " << state->port;
  return attached ? attached->port : std::string();
}

std::string attach_and_restore(manager::DeviceManager& manager, const std::shared_ptr<FakeControllerState>& state,
                               manager::CandidateKind kind) {
  std::string port = attach_fake(manager, state, kind);
  manager::devices::restore_device_config(manager, port, nullptr);
  return port;
}

void select_effect(manager::DeviceManager& manager, const manager::Scope& scope, const std::string& effect_id) {
  auto devices = manager.lock_devices();
  auto it = devices->find(scope.port);
  ASSERT_NE(it, devices->end()) << scope.port;
  std::lock_guard lock(it->second.settings->mutex);
  auto& state = it->second.settings->state;
  auto target = manager::ScopeTarget::from_ids(scope.output_id, scope.segment_id);
  ASSERT_TRUE(target);
  auto mode = manager::layout::scope_settings_mut(state, manager::layout::resolve_scope(state, *target));
  ASSERT_TRUE(mode) << mode.error();
  auto selected =
      manager::config::set_selected_effect(**mode, effect_id, std::chrono::steady_clock::now(), manager.catalog());
  ASSERT_TRUE(selected) << selected.error();
  manager::layout::clear_descendant_modes(state, manager::layout::resolve_scope(state, *target));
}

}  // namespace test_support
