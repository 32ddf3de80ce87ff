#include "tray/tray.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "branding/brand.h"
#include "common/thread_name.h"
#include "logger/log.h"
#include "platform/display_loss.h"

namespace tray {
namespace {

constexpr std::string_view kShortcutUnavailable = "Global shortcuts are unavailable in the tray runtime";

// What the tray held when its display went away.
AppIndicator* abandoned_indicator = nullptr;
GtkWidget* abandoned_menu = nullptr;

struct TrayState {
  explicit TrayState(runtime::CommandSender sender) : commands(std::move(sender)) {}

  TrayOptions options;
  std::shared_ptr<shortcut::ShortcutRuntime> shortcuts;
  runtime::CommandSender commands;
  std::shared_ptr<shortcut::HotkeyActionMap> map = std::make_shared<shortcut::HotkeyActionMap>();
  std::optional<IconFolder> icons;
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  GDBusConnection* session_bus = nullptr;
  gulong bus_closed_handler = 0;
  GCancellable* bus_cancel = g_cancellable_new();
  std::optional<TrayIcon> icon;
  GtkWidget* open_ui = nullptr;  // the menu's item, which the middle click activates
  std::optional<shortcut::HotkeyRegistrar> registrar;
  guint hotkey_watch = 0;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool display_lost = false;

  void end_loop(int code) {
    exit_code = code;
    g_main_loop_quit(loop);
  }

  // The X server went away, and with it the desktop session Core serves: Core shuts down in
  // order. The loop ends at once, since the toolkit cannot run on a broken connection; the
  // runtime's stop is then awaited by the caller.
  void on_display_lost() {
    display_lost = true;
    const char* display = g_getenv("DISPLAY");
    logger::warn(kLogTarget, "[tray] display connection lost; shutting down", {{"display", display ? display : ""}});
    (void)commands.send(runtime::RuntimeCommand{runtime::RuntimeCommand::Shutdown{}});
    g_main_loop_quit(loop);
  }

  // Events that arrived while a request was being answered sit in the connection's queue, where
  // the descriptor watch does not see them.
  // Returns false once the hot keys have lost their X connection.
  bool dispatch_hotkeys() { return !registrar || registrar->manager->dispatch(); }
};

// How the bridge threads hand work to the loop. Posting fails once the loop has ended; closing
// drops the work posted but not run (requests among it are dropped, so their requesters learn
// it) without running the main context again, where a source that is always ready would keep
// the shutdown from ending.
class Proxy {
 public:
  explicit Proxy(TrayState* state) : state_(state) {}

  bool post(std::function<void(TrayState&)> work) {
    std::lock_guard lock(mutex_);
    if (state_ == nullptr) return false;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* posted = new Posted{self_.lock(), std::move(work), source};
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Posted*>(data);
          if (TrayState* state = p->proxy->state()) p->work(*state);
          return G_SOURCE_REMOVE;
        },
        posted,
        [](gpointer data) {
          auto* p = static_cast<Posted*>(data);
          p->proxy->forget(p->source);
          delete p;
        });
    // The list keeps the reference g_idle_source_new gave.
    pending_.push_back(source);
    g_source_attach(source, nullptr);
    return true;
  }

  TrayState* state() {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // On the loop's thread, once the loop has ended.
  void close() {
    std::vector<GSource*> pending;
    {
      std::lock_guard lock(mutex_);
      state_ = nullptr;
      pending.swap(pending_);
    }
    for (GSource* source : pending) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }

  void set_self(const std::shared_ptr<Proxy>& self) { self_ = self; }

 private:
  struct Posted {
    std::shared_ptr<Proxy> proxy;
    std::function<void(TrayState&)> work;
    GSource* source;
  };

  void forget(GSource* source) {
    {
      std::lock_guard lock(mutex_);
      auto found = std::find(pending_.begin(), pending_.end(), source);
      if (found == pending_.end()) return;
      pending_.erase(found);
    }
    g_source_unref(source);
  }

  std::mutex mutex_;
  TrayState* state_;
  std::vector<GSource*> pending_;
  std::weak_ptr<Proxy> self_;
};

void log_init_failure(const std::string& err) {
  logger::error(kLogTarget, "[tray] failed to initialize", {{"err", err}});
}

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<TrayState*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-item-id"));
  if (id != nullptr && on_menu_item(id, state->commands)) state->end_loop(0);
}

void create_indicator(TrayState& state);

// The session bus is there (or will not be): the indicator follows. `data` holds the tray's proxy:
// the tray may be gone.
void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Proxy>> proxy(static_cast<std::shared_ptr<Proxy>*>(data));
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &bus_error);
  TrayState* state = (*proxy)->state();
  if (bus == nullptr) {
    const bool cancelled = g_error_matches(bus_error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (state != nullptr && !cancelled) {
      logger::warn(kLogTarget, "[tray] session bus unavailable",
                   {{"err", bus_error != nullptr ? bus_error->message : "unknown error"}});
      create_indicator(*state);
    }
    if (bus_error != nullptr) g_error_free(bus_error);
    return;
  }
  if (state == nullptr) {
    g_object_unref(bus);
    return;
  }
  state->session_bus = bus;
  // GLib would end the process when the bus goes (it raises SIGTERM). The bus restarting takes
  // the icon's registration with it, nothing more: Core serves on, its hot keys included.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  state->bus_closed_handler = g_signal_connect(
      bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError* error, gpointer) {
        logger::warn(kLogTarget, "[tray] session bus connection lost; Core runs on without its tray icon",
                     {{"err", error != nullptr ? error->message : "closed"}});
      }),
      nullptr);
  create_indicator(*state);
}

// The menu and the icon; the indicator follows once the session bus is there. A failure is
// logged and the loop goes on without them: the hot keys and the end of the runtime still work.
void build_indicator(TrayState& state, const std::shared_ptr<Proxy>& proxy) {
  const char* const* languages = g_get_language_names();
  const std::string_view first = languages != nullptr && languages[0] != nullptr ? languages[0] : "";

  state.menu = gtk_menu_new();
  g_object_ref_sink(state.menu);
  for (const auto& item : menu_items(first)) {
    GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.label).c_str());
    g_object_set_data(G_OBJECT(widget), "tray-item-id", const_cast<char*>(item.id.data()));
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), &state);
    gtk_menu_shell_append(GTK_MENU_SHELL(state.menu), widget);
    if (item.id == "open-ui") state.open_ui = widget;
  }
  gtk_widget_show_all(state.menu);

  auto icons = IconFolder::create();
  if (icons) {
    state.icons.emplace(std::move(*icons));
    state.icon = resolve_tray_icon(state.options, *state.icons);
  } else {
    logger::warn(kLogTarget, "[branding] failed to load tray icon", {{"err", icons.error()}});
  }

  // The indicator reaches the tray host over the session bus. The connection is made here and
  // held for the tray's life, and the indicator is created only once it is there, so that it
  // shares it instead of racing to open its own (which can leave it with none); when there is no
  // bus, the log says why. It is made beside the loop: a bus that accepts but never answers would
  // otherwise hold up the tray, and with it the shutdown.
  g_bus_get(G_BUS_TYPE_SESSION, state.bus_cancel, on_session_bus, new std::shared_ptr<Proxy>(proxy));
}

void create_indicator(TrayState& state) {
  const std::optional<TrayIcon>& icon = state.icon;
  const std::string id(branding::brand_core_binary_name());
  state.indicator = app_indicator_new(id.empty() ? "core" : id.c_str(), icon ? icon->name().c_str() : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (state.indicator == nullptr) {
    log_init_failure("Failed to create tray icon: the indicator could not be created");
    return;
  }
  if (icon) {
    app_indicator_set_icon_theme_path(state.indicator, state.icons->path().c_str());
    app_indicator_set_icon_full(state.indicator, icon->name().c_str(),
                                std::string(branding::brand_display_name()).c_str());
  }
  app_indicator_set_title(state.indicator, std::string(branding::brand_display_name()).c_str());
  app_indicator_set_menu(state.indicator, GTK_MENU(state.menu));
  // Tray hosts here open the menu on a left click, so the click that opens the UI is the middle one.
  if (state.open_ui != nullptr) app_indicator_set_secondary_activate_target(state.indicator, state.open_ui);
  app_indicator_set_status(state.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void start_hotkeys(TrayState& state) {
  auto registrar = shortcut::create_hotkey_manager(
      state.map, [map = state.map, commands = state.commands](const shortcut::HotkeyEvent& event) {
        on_hotkey_event(event, *map, commands);
      });
  if (!registrar) {
    logger::warn(kLogTarget, "[shortcut] global shortcuts unavailable", {{"err", registrar.error()}});
    return;
  }
  state.registrar.emplace(std::move(*registrar));
  if (auto applied = shortcut::apply_bindings(*state.registrar, state.shortcuts->current_bindings()); !applied) {
    logger::warn(kLogTarget, "[shortcut] failed to apply startup shortcuts", {{"err", applied.error()}});
  }
  const int fd = state.registrar->manager->event_fd();
  if (fd >= 0) {
    state.hotkey_watch = g_unix_fd_add(
        fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* state = static_cast<TrayState*>(data);
          if (state->dispatch_hotkeys()) return G_SOURCE_CONTINUE;
          // A closed connection would keep the descriptor readable forever. When the X server
          // itself has gone, a round trip on the toolkit's connection meets the loss too, and the
          // display's line says it for both.
          gdk_display_sync(gdk_display_get_default());
          if (!state->display_lost) {
            logger::warn(kLogTarget, "[shortcut] global shortcuts unavailable", {{"err", "the X connection was lost"}});
          }
          state->hotkey_watch = 0;
          return G_SOURCE_REMOVE;
        },
        &state);
  }
  (void)state.dispatch_hotkeys();
}

}  // namespace

std::array<MenuItem, 4> menu_items(std::string_view first_language) {
  const bool chinese = first_language.size() >= 2 && first_language.substr(0, 2) == "zh";
  if (chinese) {
    return {{{"open-ui", "打开界面"},
             {"all-lights-on", "开启所有灯光"},
             {"all-lights-off", "关闭所有灯光"},
             {"quit", "退出"}}};
  }
  return {{{"open-ui", "Open UI"},
           {"all-lights-on", "Turn On All Lights"},
           {"all-lights-off", "Turn Off All Lights"},
           {"quit", "Quit"}}};
}

bool on_menu_item(std::string_view id, const runtime::CommandSender& commands) {
  using runtime::RuntimeCommand;
  if (id == "open-ui") {
    (void)commands.send(RuntimeCommand{RuntimeCommand::OpenUi{}});
  } else if (id == "all-lights-on") {
    (void)commands.send(RuntimeCommand{RuntimeCommand::GlobalAction{api::dto::ShortcutAction::TurnAllLightsOn}});
  } else if (id == "all-lights-off") {
    (void)commands.send(RuntimeCommand{RuntimeCommand::GlobalAction{api::dto::ShortcutAction::TurnAllLightsOff}});
  } else if (id == "quit") {
    // With the runtime already gone nobody would end the loop: end it here.
    return !commands.send(RuntimeCommand{RuntimeCommand::Shutdown{}});
  }
  return false;
}

void on_hotkey_event(const shortcut::HotkeyEvent& event, const shortcut::HotkeyActionMap& map,
                     const runtime::CommandSender& commands) {
  if (!event.pressed) return;
  auto action = map.find(event.id);
  if (!action) return;
  logger::debug(kLogTarget, "[shortcut] hotkey pressed", {{"action", api::dto::to_string(*action)}});
  (void)commands.send(runtime::RuntimeCommand{runtime::RuntimeCommand::GlobalAction{*action}});
}

void serve_update(shortcut::ShortcutUpdateRequest request, shortcut::HotkeyRegistrar* registrar) {
  if (!request.claim()) return;
  if (registrar == nullptr) {
    request.answer(common::fail(std::string(kShortcutUnavailable)));
    return;
  }
  request.answer(shortcut::apply_bindings(*registrar, request.bindings()));
}

common::Result<int> run(StopWait wait_for_runtime_stop, shortcut::UpdateReceiver updates,
                        std::shared_ptr<shortcut::ShortcutRuntime> shortcuts, runtime::CommandSender commands,
                        TrayOptions options) {
  TrayState state(std::move(commands));
  state.options = std::move(options);
  state.shortcuts = std::move(shortcuts);
  state.loop = g_main_loop_new(nullptr, FALSE);
  auto proxy = std::make_shared<Proxy>(&state);
  proxy->set_self(proxy);

  auto shutdown_loop = [&] {
    proxy->close();
    if (state.hotkey_watch != 0) g_source_remove(state.hotkey_watch);
    if (state.display_lost) {
      // Destroying widgets would draw on the broken connection: they stay to the process's end.
      abandoned_indicator = std::exchange(state.indicator, nullptr);
      abandoned_menu = std::exchange(state.menu, nullptr);
    }
    if (state.indicator != nullptr) g_object_unref(state.indicator);
    if (state.menu != nullptr) {
      gtk_widget_destroy(state.menu);
      g_object_unref(state.menu);
    }
    state.registrar.reset();
    // A connection still being made is let go: its hand-shake runs on in a thread of GLib's own.
    g_cancellable_cancel(state.bus_cancel);
    g_object_unref(state.bus_cancel);
    if (state.session_bus != nullptr) {
      if (state.bus_closed_handler != 0) g_signal_handler_disconnect(state.session_bus, state.bus_closed_handler);
      g_object_unref(state.session_bus);
    }
    g_main_loop_unref(state.loop);
  };

  // GTK and its accessibility bridge open their X connections safely beside Core's own because
  // the process named its X authority file before it started any thread (platform/x11_connect.h).
  // The display may go at any time, also while the toolkit sets it up. The loss is met through
  // the proxy: after this call has returned, the state is gone.
  const auto opened = platform::open_display_taking_over_loss(
      [] { return gtk_init_check(nullptr, nullptr) ? gdk_display_get_default() : nullptr; },
      [proxy] {
        if (TrayState* current = proxy->state()) current->on_display_lost();
      });
  if (opened == platform::DisplayOpening::Unavailable) {
    shutdown_loop();
    const char* display = g_getenv("DISPLAY");
    return common::fail(fmt::format("cannot open the display '{}' for the tray", display ? display : ""));
  }
  if (opened == platform::DisplayOpening::Lost) {
    // Nothing of the toolkit's may run again; the runtime's stop is awaited by the caller.
    state.on_display_lost();
    shutdown_loop();
    return state.exit_code;
  }

  try {
    std::thread([proxy, wait = std::move(wait_for_runtime_stop)] {
      common::set_thread_name("tray-runtime-bridge");
      if (wait()) proxy->post([](TrayState& s) { s.end_loop(0); });
    }).detach();
  } catch (const std::system_error& e) {
    shutdown_loop();
    return common::fail(fmt::format("Failed to spawn tray runtime bridge thread: {}", e.what()));
  }
  try {
    std::thread([proxy, updates = std::move(updates)]() mutable {
      common::set_thread_name("tray-shortcut-bridge");
      while (auto request = updates.receive()) {
        auto shared = std::make_shared<shortcut::ShortcutUpdateRequest>(std::move(*request));
        bool posted = proxy->post([shared](TrayState& s) {
          serve_update(std::move(*shared), s.registrar ? &*s.registrar : nullptr);
          (void)s.dispatch_hotkeys();
        });
        if (!posted) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    shutdown_loop();
    return common::fail(fmt::format("Failed to spawn tray shortcut bridge thread: {}", e.what()));
  }

  build_indicator(state, proxy);
  start_hotkeys(state);
  // A loss met while building already asked for the shutdown; a quit before the run would be lost.
  if (!state.display_lost) g_main_loop_run(state.loop);
  const int code = state.exit_code;
  shutdown_loop();
  return code;
}

}  // namespace tray

#if defined(__SANITIZE_ADDRESS__)
// Font configuration, which the menu loads, keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
