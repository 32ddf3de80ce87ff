#include "extension/runtime/thread.h"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "common/thread_name.h"
#include "extension/api/api.h"
#include "extension/runtime/topics.h"
#include "logger/log.h"
#include "manager/devices.h"
#include "manager/runner/ops.h"
#include "plugin/core/bootstrap.h"
#include "plugin/core/lua/convert.h"
#include "plugin/core/lua/state.h"
#include "telemetry/events.h"

namespace plugin::extension::runtime {

namespace lua = plugin::core::lua;

namespace {

// Checks of the interrupt hook (one every few thousand instructions) a call that began after the
// stop was raised may use: enough for a short hook to finish its work, far too few for a loop.
constexpr int kChecksAfterStop = 20;

// Devices, LED locks and what announces their loss, unless the run was abandoned: whoever gave it
// up has released them already.
void release_held(const ThreadContext& ctx) {
  if (ctx.signal->claim_release()) ctx.holdings->release(*ctx.devices, ctx.emitter, ctx.entry.info.id);
}

class Run {
 public:
  explicit Run(ThreadContext& ctx)
      : ctx_(ctx),
        id_(ctx.entry.info.id),
        plugin_(std::make_shared<const ::common::PluginRef>(::common::PluginRef{id_, ctx.entry.info.version})) {}

  // The whole run; `installed` is set once the host API exists (from then on the run holds what
  // release_held frees).
  void run(bool& installed) {
    const auto& info = ctx_.entry.info;
    core::PluginNativeManifest native{ctx_.entry.module_dirs, ctx_.entry.dll_dirs, ctx_.entry.preload_dlls};
    const bool is_native = api::has_permission(info.permissions, "native");
    core::bootstrap::LuaBootstrapOptions options{id_, info.dir, "extensions", is_native ? &native : nullptr};
    auto prepared = core::bootstrap::prepare_lua_state(options);
    if (!prepared) {
      logger::error(kLogTarget,
                    fmt::format("[extensions] [{}] Failed to prepare Lua runtime: {}", id_, prepared.error()));
      return;
    }
    prepared_.emplace(std::move(*prepared));
    state_ = &prepared_->lua;
    state_->set_interrupt([this] { return should_interrupt(); }, kStoppingText);
    lua_State* L = state_->get();

    auto context = std::make_shared<api::ExtensionApiContext>(api::ExtensionApiContext{
        id_, ctx_.frame_sender, ctx_.devices, ctx_.emitter, ctx_.devices->led_locks_ptr(), ctx_.signal, ctx_.system});
    auto handles = api::install_extension_api(L, ctx_.entry, std::move(context));
    if (!handles) {
      logger::error(kLogTarget, fmt::format("[extensions] [{}] Failed to inject host API: {}", id_, handles.error()));
      return;
    }
    installed = true;
    handles_ = std::move(*handles);
    ctx_.holdings->keep(handles_);

    begin_call("entry script");
    auto loaded = core::bootstrap::load_chunk(L, info.entry_path);
    if (!loaded) {
      logger::error(kLogTarget,
                    fmt::format("[extensions] [{}] Failed to evaluate entry script: {}", id_, loaded.error()));
      // The script may have started children, opened connections, registered devices or locked
      // LEDs before it failed.
      release_held(ctx_);
      return;
    }
    hooks_ = lua::LuaRef::pop(L);
    call_hook("on_start");

    serve();

    // An abandoned run is over for everyone else: its on_stop would only take new holdings.
    if (!ctx_.signal->abandoned()) {
      ctx_.signal->begin_grace(std::chrono::steady_clock::now() + ctx_.stop_grace);
      lua::DeadlineGuard deadline(*state_, ctx_.stop_grace);
      call_hook("on_stop");
    }
    release_held(ctx_);
    logger::info(kLogTarget, fmt::format("[extensions] [{}] Extension stopped", id_));
    hooks_ = lua::LuaRef();
  }

 private:
  void serve() {
    for (;;) {
      // Changes to the device list held back while the extension was busy go out before it waits.
      if (handles_.announcer) handles_.announcer->flush();
      auto next = ::common::receive_either(ctx_.frames, ctx_.events);
      if (auto* frame = std::get_if<0>(&next)) {
        deliver_frame(*frame);
        continue;
      }
      if (auto* closed = std::get_if<2>(&next)) {
        logger::warn(kLogTarget, fmt::format("[extensions] [{}] {} channel disconnected", id_,
                                             closed->which == 0 ? "Frame" : "Event"));
        return;
      }
      auto& event = std::get<1>(next);
      switch (event.kind) {
        case ExtensionEvent::Kind::ScanDevices: call_hook("on_scan_devices"); break;
        case ExtensionEvent::Kind::Stop: return;
        case ExtensionEvent::Kind::SystemState: deliver_topic(event.topic, event.payload); break;
        case ExtensionEvent::Kind::PageMessage: call_hook_with_json("on_page_message", event.payload); break;
        case ExtensionEvent::Kind::DevicesChanged:
          if (auto list = ctx_.device_list->take()) deliver_topic(std::string(kDevicesChangedTopic), *list);
          break;
      }
    }
  }

  // A call that begins before the stop was raised ends at the next check once it is; one that
  // begins after gets a few checks, so the events queued before the stop are still served. The
  // call stays marked as the plugin's until the next one begins.
  void begin_call(std::string_view hook) {
    began_stopping_ = ctx_.signal->raised();
    checks_after_stop_ = 0;
    mark_.reset();
    mark_.emplace(plugin_, hook, ctx_.stop_grace);
  }
  bool should_interrupt() {
    if (!ctx_.signal->ending()) return false;
    if (!began_stopping_) return true;
    return ++checks_after_stop_ > kChecksAfterStop;
  }

  // Pushes the hook `name`: the function of that name in the table the entry script returned,
  // else the global function of that name; false (nothing pushed) when neither is one.
  bool push_hook(lua_State* L, const char* name) {
    hooks_.push(L);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    if (lua_isfunction(L, -1)) return true;
    lua_pop(L, 1);
    lua_getglobal(L, name);
    if (lua_isfunction(L, -1)) return true;
    lua_pop(L, 1);
    return false;
  }

  // The error is the script's text: it counts against the extension's share of the log.
  void log_callback_error(std::string_view name, const std::string& error) {
    logger::plugin_log(id_, logger::Level::Warn, kLogTarget,
                       fmt::format("[extensions] [{}] Lua callback '{}' error: {}", id_, name, error));
  }

  void call_hook(const char* name) {
    begin_call(name);
    bool found = false;
    auto called = lua::protected_call(state_->get(), 0, [&](lua_State* L) -> int {
      found = push_hook(L, name);
      if (found) lua_call(L, 0, 0);
      return 0;
    });
    if (!called && found) log_callback_error(name, called.error());
  }

  void call_hook_with_json(const char* name, const nlohmann::json& payload) {
    begin_call(name);
    bool converted = false;
    bool found = false;
    auto called = lua::protected_call(state_->get(), 0, [&](lua_State* L) -> int {
      lua::json_to_lua(L, payload);
      converted = true;
      found = push_hook(L, name);
      if (!found) return 0;
      lua_insert(L, -2);
      lua_call(L, 1, 0);
      return 0;
    });
    if (called) return;
    if (!converted) {
      logger::warn(kLogTarget, fmt::format("[extensions] [{}] Failed to convert JSON payload for '{}': {}", id_, name,
                                           called.error()));
    } else if (found) {
      log_callback_error(name, called.error());
    }
  }

  void deliver_topic(const std::string& topic, const nlohmann::json& payload) {
    const TopicSpec* row = topic_spec(topic);
    if (row == nullptr) return;
    if (row->permission && !api::has_permission(ctx_.entry.info.permissions, *row->permission)) return;
    if (row->hook) call_hook_with_json(std::string(*row->hook).c_str(), payload);
    if (!row->state_key) return;
    begin_call("on_system_state_changed");
    bool converted = false;
    bool found = false;
    const std::string key(*row->state_key);
    auto called = lua::protected_call(state_->get(), 0, [&](lua_State* L) -> int {
      lua::json_to_lua(L, payload);
      converted = true;
      found = push_hook(L, "on_system_state_changed");
      if (!found) return 0;
      lua_insert(L, -2);
      lua_pushlstring(L, key.data(), key.size());
      lua_insert(L, -2);
      lua_call(L, 2, 0);
      return 0;
    });
    if (called) return;
    if (!converted) {
      logger::warn(kLogTarget, fmt::format("[extensions] [{}] Failed to convert JSON payload for '{}': {}", id_,
                                           "on_system_state_changed", called.error()));
    } else if (found) {
      log_callback_error("on_system_state_changed", called.error());
    }
  }

  void deliver_frame(const ExtensionDeviceFrame& frame) {
    begin_call("on_device_frame");
    bool found = false;
    auto called = lua::protected_call(state_->get(), 0, [&](lua_State* L) -> int {
      found = push_hook(L, "on_device_frame");
      if (!found) return 0;
      lua_pushlstring(L, frame.port.data(), frame.port.size());
      push_frames_table(L, frame.outputs);
      lua_call(L, 2, 0);
      return 0;
    });
    if (!called && found) {
      logger::plugin_log(id_, logger::Level::Warn, kLogTarget,
                         fmt::format("[extensions] [{}] on_device_frame error: {}", id_, called.error()));
    }
  }

  ThreadContext& ctx_;
  const std::string id_;
  const std::shared_ptr<const ::common::PluginRef> plugin_;
  // The call in progress, or the last one.
  std::optional<::common::PluginCallScope> mark_;
  // The hook table is released before the state it lives in.
  std::optional<core::bootstrap::PreparedLuaState> prepared_;
  lua::LuaState* state_ = nullptr;
  lua::LuaRef hooks_;
  // Children, connections and streams; also ended by their tables' destructors when the run
  // unwinds.
  api::ExtensionApiHandles handles_;
  bool began_stopping_ = false;
  int checks_after_stop_ = 0;
};

}  // namespace

void push_frames_table(lua_State* L, const resource::controller::Frame& outputs) {
  lua_createtable(L, 0, static_cast<int>(outputs.size()));
  for (const auto& [output_id, colours] : outputs) {
    lua_pushlstring(L, output_id.data(), output_id.size());
    lua_createtable(L, static_cast<int>(colours.size()), 0);
    for (size_t i = 0; i < colours.size(); ++i) {
      lua_pushinteger(L, colours[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    // A repeated output id overwrites the earlier one.
    lua_rawset(L, -3);
  }
}

void RunHoldings::keep(const api::ExtensionApiHandles& handles) {
  std::lock_guard lock(mutex_);
  handles_ = handles;
}

void RunHoldings::release(manager::DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter,
                          const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    handles_.release();
  }
  auto ports = manager::devices::remove_extension_devices(devices, id, emitter);
  devices.led_locks().release_owner(id);
  for (const auto& port : ports) {
    devices.telemetry().capture("device_disconnected", telemetry::events::device_disconnected_properties(port));
  }
  if (!ports.empty()) manager::emit_devices_changed(devices, *emitter);
}

void run_extension_thread(ThreadContext context) noexcept {
  const std::string id = context.entry.info.id;
  common::set_thread_name("ext-" + id);
  // Finishing is the very last step: the context (with its share of the device manager and the
  // services) is gone by then, so nothing this thread still does can meet a torn-down process.
  const std::shared_ptr<RunSignal> signal = context.signal;
  ::common::mark_plugin_calls_on(signal.get());
  {
    ThreadContext owned = std::move(context);
    bool installed = false;
    std::optional<std::string> panic;
    try {
      Run(owned).run(installed);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "Unknown panic";
    }
    if (panic) {
      logger::error(kLogTarget, fmt::format("[extensions] [{}] Extension thread panicked: {}", id, *panic));
      try {
        if (installed) release_held(owned);
        owned.devices->telemetry().report_panic(fmt::format("extension.{}", id), *panic);
      } catch (...) {
        // Nothing more can be done for this run; the thread ends either way.
      }
    }
  }
  ::common::mark_plugin_calls_on(nullptr);
  signal->finish();
}

}  // namespace plugin::extension::runtime
