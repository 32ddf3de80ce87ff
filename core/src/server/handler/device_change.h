#pragma once
// The shared steps of the device and scope methods: reading a scope from the params, and what
// follows a successful change of a device (save, then tell the clients).

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/scope.h"
#include "server/handler/methods.h"

namespace server::handler {

// "port" (required text), "outputId" and "segmentId" (optional text). Whether a segment comes
// with its output is the manager's check, so every scope operation answers it the same way.
common::Result<manager::Scope> scope_param(const nlohmann::json& params);

enum class AfterChange {
  // Always emit "devices-changed".
  Emit,
  // With linked control on, copy the scope's state to the other devices and emit
  // "devices-changed"; with it off, emit nothing.
  Linked,
  // As Linked, but only the brightness is copied.
  LinkedBrightness,
};

// Saves the device's file (a failed save is only logged), then follows `after`. Gives null.
MethodResult finish_device_change(HandlerContext& ctx, const manager::Scope& scope, AfterChange after);

}  // namespace server::handler
