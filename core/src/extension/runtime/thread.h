#pragma once
// The body of an extension's thread: prepares its Lua state, installs `ext`, runs the entry
// script, serves events and device frames through the hook table the script returned, and on
// stop runs on_stop and releases what the extension held.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <lua.hpp>

#include "events/event.h"
#include "extension/api/api.h"
#include "extension/api/system_sources.h"
#include "extension/runtime/messages.h"
#include "manager/device_manager.h"
#include "plugin/extension/registry.h"

namespace plugin::extension::runtime {

// What a run holds outside its Lua state, shared between its thread and whoever stops it: the
// one of the two that RunSignal names (the thread as it ends, or the stopper that gave up on it)
// releases it.
class RunHoldings {
 public:
  // The thread, once the host API is installed: its children, connections and streams.
  void keep(const api::ExtensionApiHandles& handles);
  // Ends the children, connections and streams kept, removes the extension's devices (with
  // "device_disconnected" for each and one "devices-changed") and frees its LED locks.
  void release(manager::DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter,
               const std::string& id);

 private:
  std::mutex mutex_;
  api::ExtensionApiHandles handles_;
};

struct ThreadContext {
  registry::ExtensionPluginEntry entry;
  ::common::Receiver<ExtensionEvent> events;
  FrameSender frame_sender;
  ::common::Receiver<ExtensionDeviceFrame> frames;
  std::shared_ptr<manager::DeviceManager> devices;
  std::shared_ptr<events::EventEmitter> emitter;
  std::shared_ptr<RunSignal> signal;
  std::shared_ptr<RunHoldings> holdings;
  api::SystemSources system;
  std::chrono::milliseconds stop_grace = kStopGrace;
  std::shared_ptr<LatestDeviceList> device_list = std::make_shared<LatestDeviceList>();
};

// Pushes the frames table on_device_frame receives: per output id a sequence of its colour bytes
// (red, green, blue of LED 0, then LED 1 ...). May raise a Lua memory error.
void push_frames_table(lua_State* L, const resource::controller::Frame& outputs);

// Never throws; ends when the extension has stopped (or failed to start). Its last step, after
// the context is destroyed, is `context.signal->finish()`.
void run_extension_thread(ThreadContext context) noexcept;

}  // namespace plugin::extension::runtime
