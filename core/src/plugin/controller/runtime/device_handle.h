#pragma once
// The `device` object of a controller script: a userdata over a share of the device state, with
// the methods through which the script describes its device, declares outputs, reads the frame
// colours and talks to its transport.

#include <memory>
#include <string_view>

#include <lua.hpp>

#include "plugin/controller/runtime/device_state.h"

namespace plugin::controller::runtime {

inline constexpr const char* kDeviceHandleTypeName = "core_lib::plugin::controller::runtime::DeviceHandle";

// Pushes a new device object. May raise a memory error: call it in protected mode.
void push_device_handle(lua_State* L, std::shared_ptr<SharedDeviceState> state);

// "ledstrip", "LED-Strip" ... to the type; nothing for an unknown name (Unknown included).
std::optional<manager::DeviceType> device_type_from_name(std::string_view name);

}  // namespace plugin::controller::runtime
