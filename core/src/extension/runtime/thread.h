#pragma once
// The body of an extension's thread: prepares its Lua state, installs `ext`, runs the entry
// script, serves events and device frames through the hook table the script returned, and on
// stop runs on_stop and releases what the extension held.

#include <chrono>
#include <memory>

#include <lua.hpp>

#include "events/event.h"
#include "extension/api/system_sources.h"
#include "extension/runtime/messages.h"
#include "manager/device_manager.h"
#include "plugin/extension/registry.h"

namespace plugin::extension::runtime {

struct ThreadContext {
  registry::ExtensionPluginEntry entry;
  ::common::Receiver<ExtensionEvent> events;
  FrameSender frame_sender;
  ::common::Receiver<ExtensionDeviceFrame> frames;
  std::shared_ptr<manager::DeviceManager> devices;
  std::shared_ptr<events::EventEmitter> emitter;
  std::shared_ptr<RunSignal> signal;
  api::SystemSources system;
  std::chrono::milliseconds stop_grace = kStopGrace;
};

// Pushes the frames table on_device_frame receives: per output id a sequence of its colour bytes
// (red, green, blue of LED 0, then LED 1 ...). May raise a Lua memory error.
void push_frames_table(lua_State* L, const resource::controller::Frame& outputs);

// Never throws; ends when the extension has stopped (or failed to start). Its last step is
// `context.signal->finish()`.
void run_extension_thread(ThreadContext context) noexcept;

// What an extension held outside its Lua state: removes its devices (with "device_disconnected"
// for each and one "devices-changed") and frees its LED locks.
void release_extension_holdings(manager::DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter,
                                const std::string& id);

}  // namespace plugin::extension::runtime
