#include "lib/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/commands/app_config.h"
#include "api/commands/commands.h"
#include "branding/shell_brand.h"
#include "common/files.h"
#include "common/thread_name.h"
#include "lib/args.h"
#include "lib/assets.h"
#include "lib/autostart.h"
#include "lib/bridge.h"
#include "lib/core_process.h"
#include "lib/ext_page.h"
#include "lib/page_recovery.h"
#include "lib/page_schemes.h"
#include "lib/panic.h"
#include "lib/region_overlay.h"
#include "lib/shell_log.h"
#include "lib/web_profile.h"
#include "lib/window_close.h"
#include "logger/log.h"
#include "platform/display_loss.h"
#include "platform/gone_window_errors.h"
#include "platform/known_folders.h"
#include "platform/spawn.h"

namespace tevra {
namespace {

constexpr const char* kAppId = "com.tevra.desktop";
constexpr const char* kProductName = "TEVRA";
constexpr std::string_view kPackageVersion = TEVRA_PACKAGE_VERSION;
constexpr std::string_view kTarget = "tevra";
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
constexpr const char* kMainPage = "tevra://localhost/";
// Gives a web process that ended from outside pressure (memory, a busy machine) a moment to clear.
constexpr guint kReloadPauseMs = 1000;

struct Dirs {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> log_dir;
};

Dirs resolve_dirs() {
  Dirs dirs;
  if (auto roaming = platform::roaming_app_data_dir()) dirs.config_dir = *roaming / kAppId;
  if (auto local = platform::local_app_data_dir()) dirs.log_dir = *local / kAppId / "logs";
  return dirs;
}

std::string random_token() {
  std::random_device device;
  return fmt::format("{:016x}{:016x}", (uint64_t{device()} << 32) | device(), (uint64_t{device()} << 32) | device());
}

bool has_argument(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

class App final : public ShellHost {
 public:
  App(std::vector<std::string> args, Dirs dirs) : args_(std::move(args)), dirs_(std::move(dirs)) {}

  int run(int argc, char** argv) {
    auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      logger_stderr(fmt::format("tevra: no session bus ({}); running without single-instance hand-over\n",
                                error != nullptr ? error->message : "unknown error"));
      g_clear_error(&error);
      flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    } else {
      // The application shares this connection and it is held for the process's life. GLib
      // would end the process when the bus goes (it raises SIGTERM); only the hand-over to a
      // second start needs the bus, so the window goes on and the log says what was lost.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError* closed, gpointer) {
                         logger::warn(kTarget,
                                      "[app] session bus connection lost; a second start no longer reaches this window",
                                      {{"err", closed != nullptr ? closed->message : "closed"}});
                       }),
                       nullptr);
    }
    app_ = g_application_new(kAppId, flags);
    g_signal_connect(app_, "command-line", G_CALLBACK(&App::on_command_line), this);
    int status = g_application_run(app_, argc, argv);
    // A settings change that waits for room is tried once more; what still fails is logged.
    app_config_saves_.finish();
    return exit_code_.value_or(status);
  }

  void exit(int code) override {
    if (!exit_code_) exit_code_ = code;
    if (held_) {
      held_ = false;
      g_application_release(app_);
    }
    g_application_quit(app_);
  }

  common::Status emit(std::string_view event) override {
    if (view_ == nullptr) return common::fail("the window has no page");
    if (page_state_ != PageState::Running) return common::fail("the page is not running");
    auto script = bridge::emit_script(event, nullptr);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

 private:
  static void logger_stderr(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<App*>(data);
    if (!self->started_) {
      self->started_ = true;
      self->startup();
      return self->exit_code_.value_or(0);
    }
    gchar** argv = g_application_command_line_get_arguments(command_line, nullptr);
    std::vector<std::string> args;
    for (gchar** a = argv; a != nullptr && *a != nullptr; ++a) args.emplace_back(*a);
    g_strfreev(argv);
    self->second_start(args);
    return 0;
  }

  void second_start(const std::vector<std::string>& args) {
    if (has_argument(args, "--core-shutdown-ui")) {
      exit(0);
    } else if (has_argument(args, "--autostart-silent")) {
      // The log-on entry fired while the shell was open already.
    } else if (window_ != nullptr) {
      gtk_window_deiconify(window_);
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
      follow_core(parse_shell_args(args));
    }
  }

  // A second start finds Core at once: Core passes its port when it opens the GUI, a plain start
  // asks the control socket. A page that lost its Core then tries the new address without waiting
  // for its next retry.
  void follow_core(const ShellArgs& shell_args) {
    auto tell_page = [this](const std::string& url) {
      if (adopt_core_address(url)) (void)emit("core-address-changed");
    };
    if (shell_args.ws_port) {
      tell_page(core::core_address(*shell_args.ws_port));
      return;
    }
    find_running_core([tell_page](std::optional<std::string> found) {
      if (found) tell_page(*found);
    });
  }

  // Takes Core's address when it differs from the one known; true when it did.
  bool adopt_core_address(const std::string& url) {
    if (ws_url_ == url) return false;
    logger::info(kTarget, "[core] following core at a new address", {{"ws_url", url}});
    ws_url_ = url;
    return true;
  }

  using FoundCore = std::function<void(std::optional<std::string>)>;

  // Pings Core's control socket off the main loop; `done` gets the address of the Core that
  // answered (nothing when none did) on the main loop.
  static void find_running_core(FoundCore done) {
    GTask* task = g_task_new(nullptr, nullptr, &App::on_core_found, new FoundCore(std::move(done)));
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer, GCancellable*) {
      auto url = core::running_core_address(core::kPingTimeout);
      g_task_return_pointer(t, url ? new std::string(std::move(*url)) : nullptr,
                            [](gpointer p) { delete static_cast<std::string*>(p); });
    });
    g_object_unref(task);
  }

  static void on_core_found(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FoundCore> done(static_cast<FoundCore*>(data));
    std::unique_ptr<std::string> url(static_cast<std::string*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    (*done)(url ? std::optional<std::string>(std::move(*url)) : std::nullopt);
  }

  // What runs once the event loop is ready; every branch of the process's purpose starts here.
  void startup() {
    ShellArgs shell_args = parse_shell_args(args_);
    auto exe = platform::current_executable();
    auto config_home = platform::roaming_app_data_dir();
    autostart_ =
        std::make_unique<XdgAutostart>(config_home.value_or("") / "autostart" / (std::string(kAppId) + ".desktop"),
                                       exe.value_or(""), std::vector<std::string>{"--autostart-silent"}, kProductName);

    if (shell_args.core_shutdown_ui) {
      exit(0);
      return;
    }
    install_panic_hook();
    logger::info(kTarget, "app starting");
    if (!dirs_.config_dir) panic("failed to resolve app config dir");
    if (!dirs_.log_dir) panic("failed to resolve app log dir");
    config_dir_ = *dirs_.config_dir;
    auto core_log_dir = *dirs_.log_dir / "core";
    (void)common::create_dirs(config_dir_);
    (void)common::create_dirs(core_log_dir);

    commands::AppConfigContext app_config{config_dir_, settings_, *autostart_, app_config_saves_};
    commands::load_at_startup(app_config, commands::current_frontend_path());

    const auto& brand = branding::shell_brand();
    core::LaunchSettings launch{.config_dir = config_dir_,
                                .core_log_dir = core_log_dir,
                                .brand_id = brand.id,
                                .brand_name = brand.display_name,
                                .core_binary_name = brand.desktop.core_binary_name};
    if (shell_args.autostart_silent) {
      auto started = core::spawn_core_or_attach(launch);
      if (started) {
        logger::info(kTarget, "[autostart] core started silently; exiting shell", {{"ws_url", started->ws_url}});
      } else {
        logger::error(kTarget, "[autostart] failed to start core silently", {{"err", started.error()}});
      }
      exit(0);
      return;
    }

    // The window needs a display; without one nothing further is started. Only X11: the region
    // overlay places its window on a monitor, which other backends do not allow.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
      logger::error(kTarget, "[window] cannot open the window: no display");
      exit(1);
      return;
    }
    // Xlib would end the process without a word when the X server goes. The window cannot go on
    // without it either, but the log says why; nothing is drawn on the broken connection again.
    (void)platform::take_over_x_connection_loss(gdk_display_get_default(), [this] {
      logger::error(kTarget, "[window] display connection lost; exiting");
      app_config_saves_.finish();
      logger::flush();
      std::_Exit(1);
    });
    // A window destroyed by another program ends the shell through its destroy event below; the X
    // errors of requests that met it gone do not end the process (the first is logged).
    (void)platform::survive_x_windows_destroyed_by_others(gdk_display_get_default(), &log_error_about_destroyed_window);
    core_process_ = std::make_shared<core::CoreProcess>();
    std::string ws_url;
    if (shell_args.ws_port) {
      ws_url = core::core_address(*shell_args.ws_port);
    } else {
      auto started = core::spawn_core_or_attach(launch);
      if (!started) panic(started.error());
      ws_url = started->ws_url;
      core_process_->set_child(std::move(started->child));
      watch_core();
    }
    ws_url_ = ws_url;

    create_window();
    g_application_hold(app_);
    held_ = true;
  }

  void create_window() {
    auto state_home = platform::local_app_data_dir().value_or(*dirs_.log_dir);
    auto web_data = (state_home / kAppId / "webview").string();
    auto web_cache = (state_home / kAppId / "webview-cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    WebKitWebContext* context = web_profile::new_web_context(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, std::string(bridge::kPageScheme).c_str(), &App::on_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(bridge::kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(bridge::kPageScheme).c_str());
    page_schemes::register_page_schemes(context, ext_pages_, ws_url_.value_or(""));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string handler(bridge::kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(&App::on_message),
                     this);
    token_ = random_token();
    auto version =
        fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
    auto script_text = bridge::init_script(token_, version);
    WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = web_profile::new_page_settings();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, kProductName);
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_focus_on_map(window_, TRUE);
    page_holder_ = with_resize_edges(GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), page_holder_);
    gtk_widget_show_all(page_holder_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&App::on_delete), this);
    g_signal_connect(window_, "destroy-event", G_CALLBACK(&App::on_window_destroyed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&App::on_web_process_ended), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&App::on_load_changed), this);
    webkit_web_view_load_uri(view_, kMainPage);
  }

  static std::string_view ending_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded_memory_limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated_by_api";
    }
    return "unknown";
  }

  // The page's web process ended (a crash, a kill, its memory limit): the window would stay blank
  // and deaf, and its close dialog is gone with it. The page is loaded again after a pause; it asks
  // for Core's address as at start. When it keeps ending, the shell's own notice takes its place.
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<App*>(data);
    // Nothing to restore while the shell ends or once it gave up on the page.
    if (self->exit_code_ || self->page_state_ == PageState::Notice) return;
    self->page_state_ = PageState::Ended;
    logger::error(kTarget, "[window] the page's web process ended", {{"reason", std::string(ending_reason(reason))}});
    if (self->reload_source_ != 0) return;
    // The view is replaced outside the emission of its own signal.
    if (self->reload_budget_.on_ended(page_recovery::Clock::now()) == page_recovery::Step::GiveUp) {
      logger::error(kTarget, "[window] the page keeps ending; showing a notice in its place",
                    {{"reloads", self->reload_budget_.max_reloads()}});
      self->reload_source_ = g_idle_add(&App::on_give_up_due, self);
      return;
    }
    logger::info(kTarget, "[window] loading the page again",
                 {{"attempt", self->reload_budget_.reloads()}, {"of", self->reload_budget_.max_reloads()}});
    self->reload_source_ = g_timeout_add(kReloadPauseMs, &App::on_reload_due, self);
  }

  static gboolean on_reload_due(gpointer data) {
    auto* self = static_cast<App*>(data);
    self->reload_source_ = 0;
    webkit_web_view_load_uri(self->view_, kMainPage);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_give_up_due(gpointer data) {
    auto* self = static_cast<App*>(data);
    self->reload_source_ = 0;
    self->show_page_lost_notice();
    return G_SOURCE_REMOVE;
  }

  // A page loaded again runs once its document has loaded; from then on it answers close requests.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<App*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->page_state_ == PageState::Ended && self->reload_source_ == 0) {
      self->page_state_ = PageState::Running;
    }
  }

  // The web view goes (with the process it would start again) and a plain message with a close
  // button takes its place; a close request then follows the close behaviour without the page.
  void show_page_lost_notice() {
    page_state_ = PageState::Notice;
    GtkWidget* view = GTK_WIDGET(view_);
    g_signal_handlers_disconnect_by_data(view, this);
    view_ = nullptr;
    gtk_container_remove(GTK_CONTAINER(page_holder_), view);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    auto text = fmt::format("The {} window stopped working and could not be restored.\nClose it and open {} again.",
                            kProductName, kProductName);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    GtkWidget* close = gtk_button_new_with_label("Close");
    gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), window_);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(page_holder_), box);
    gtk_widget_show_all(box);
    // The page may have ended before it revealed the window; the notice is shown all the same.
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  // A Core this shell started that ends on its own (a crash, a kill) is reaped and logged at once;
  // the page sees its connection drop and shows that Core is gone.
  void watch_core() {
    auto pid = core_process_->child_pid();
    if (!pid) return;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (fd < 0) {
      logger::warn(kTarget, "[core] cannot watch core for its end", {{"err", std::string(g_strerror(errno))}});
      return;
    }
    g_unix_fd_add(fd, G_IO_IN, &App::on_core_ended, this);
  }

  static gboolean on_core_ended(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<App*>(data);
    // Nothing when the close handling or a front-end switch took the child and waits for it.
    if (auto ended = self->core_process_->reap_if_exited()) {
      logger::error(kTarget, "[core] core exited while the shell runs", {{"status", *ended}});
    }
    ::close(fd);
    return G_SOURCE_REMOVE;
  }

  // The undecorated window is resized from thin strips along its edges and corners, laid over
  // the page: a press there starts the toolkit's resize drag (the window manager's when it offers
  // one).
  GtkWidget* with_resize_edges(GtkWidget* content) {
    struct Edge {
      GdkWindowEdge edge;
      GtkAlign h, v;
      const char* cursor;
    };
    static constexpr int kGrip = 5;
    static constexpr Edge kEdges[] = {
        {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
        {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
        {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
        {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
        {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
        {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
        {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
        {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
    };
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), content);
    for (const Edge& e : kEdges) {
      GtkWidget* grip = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
      gtk_event_box_set_above_child(GTK_EVENT_BOX(grip), TRUE);
      gtk_widget_set_halign(grip, e.h);
      gtk_widget_set_valign(grip, e.v);
      // Corners are larger than the sides so they are easy to hit.
      bool corner = e.h != GTK_ALIGN_FILL && e.v != GTK_ALIGN_FILL;
      gtk_widget_set_size_request(grip, e.h == GTK_ALIGN_FILL ? -1 : kGrip * (corner ? 3 : 1),
                                  e.v == GTK_ALIGN_FILL ? -1 : kGrip * (corner ? 3 : 1));
      gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK);
      g_object_set_data(G_OBJECT(grip), "edge", GINT_TO_POINTER(static_cast<int>(e.edge)));
      g_object_set_data(G_OBJECT(grip), "cursor", const_cast<char*>(e.cursor));
      g_signal_connect(grip, "realize", G_CALLBACK(&App::on_grip_realize), nullptr);
      g_signal_connect(grip, "button-press-event", G_CALLBACK(&App::on_grip_press), this);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), grip, FALSE);
    }
    return overlay;
  }

  static void on_grip_realize(GtkWidget* grip, gpointer) {
    auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(grip), "cursor"));
    GdkWindow* window = gtk_widget_get_window(grip);
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(grip), name);
    // An input-only event box has a window of its own above the page; the cursor goes there.
    GList* children = gdk_window_peek_children(window);
    for (GList* c = children; c != nullptr; c = c->next) {
      GdkWindow* child = GDK_WINDOW(c->data);
      gpointer owner = nullptr;
      gdk_window_get_user_data(child, &owner);
      if (owner == grip) gdk_window_set_cursor(child, cursor);
    }
    if (cursor != nullptr) g_object_unref(cursor);
  }

  static gboolean on_grip_press(GtkWidget* grip, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<App*>(data);
    if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS ||
        gtk_window_is_maximized(self->window_)) {
      return FALSE;
    }
    auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(grip), "edge")));
    gtk_window_begin_resize_drag(self->window_, edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<App*>(data);
    CloseContext close{*self, self->core_process_};
    close.page_can_ask = self->page_state_ == PageState::Running;
    bool allowed = handle_close_request(self->settings_.close_behavior(), close);
    return allowed ? FALSE : TRUE;
  }

  // Another program destroyed the window's X window. The widgets stay as they are until the process
  // ends (the page's view torn down on a window already gone only draws warnings); nothing refers to
  // them from now on, and a later start opens a new window.
  static gboolean on_window_destroyed(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<App*>(data);
    if (self->reload_source_ != 0) g_source_remove(std::exchange(self->reload_source_, 0));
    if (self->view_ != nullptr) g_signal_handlers_disconnect_by_data(self->view_, self);
    g_signal_handlers_disconnect_by_data(self->window_, self);
    self->view_ = nullptr;
    self->window_ = nullptr;
    self->page_holder_ = nullptr;
    CloseContext close{*self, self->core_process_};
    close.page_can_ask = false;
    handle_window_destroyed(self->settings_.close_behavior(), close);
    return TRUE;
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets::find_asset(path != nullptr ? path : "/");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), asset->mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<App*>(data);
    auto outcome = self->dispatch(value, reply);
    if (outcome) send_reply(reply, jsc_value_get_context(value), *outcome);
    return TRUE;
  }

  static void send_reply(WebKitScriptMessageReply* reply, JSCContext* context,
                         const common::Result<nlohmann::ordered_json>& outcome) {
    nlohmann::json answer;
    if (outcome) {
      answer = {{"ok", true}, {"value", nlohmann::json::parse(outcome->dump())}};
    } else {
      answer = {{"ok", false}, {"error", outcome.error()}};
    }
    auto text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }

  // The overlay answers once the user has acted, on the main loop; the window goes on meanwhile
  // and each call gets an overlay of its own. Nothing: the reply is sent later.
  std::optional<common::Result<nlohmann::ordered_json>> select_screen_region(const nlohmann::json& args,
                                                                             JSCContext* context,
                                                                             WebKitScriptMessageReply* reply) {
    auto parsed = commands::parse_region_args(args);
    if (!parsed) return std::move(parsed).take_error();
    auto monitors = region::list_monitors();
    if (!monitors) return std::move(monitors).take_error();
    auto monitor =
        region::pick_monitor(*monitors, parsed->display_index, parsed->display_width, parsed->display_height);
    if (!monitor) return std::move(monitor).take_error();
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    region::run_region_overlay(*monitor, [reply, context](region::OverlayResult result) {
      common::Result<nlohmann::ordered_json> outcome = nlohmann::ordered_json(nullptr);
      if (!result) {
        outcome = std::move(result).take_error();
      } else if (*result) {
        const auto& r = **result;
        outcome = nlohmann::ordered_json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
      }
      send_reply(reply, context, outcome);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return std::nullopt;
  }

  std::optional<common::Result<nlohmann::ordered_json>> dispatch(JSCValue* value, WebKitScriptMessageReply* reply) {
    // A page may still send while the shell ends after its window was destroyed.
    if (view_ == nullptr) return common::fail("the window is gone");
    if (!jsc_value_is_string(value)) return common::fail("malformed shell message");
    char* raw = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(raw, nullptr, false);
    g_free(raw);
    if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
        message["token"].get<std::string>() != token_ || !message.contains("cmd") || !message["cmd"].is_string()) {
      return common::fail("shell commands are offered to the main page only");
    }
    const char* uri = webkit_web_view_get_uri(view_);
    std::string_view page = uri != nullptr ? uri : "";
    auto name = message["cmd"].get<std::string>();
    // The region page may only hand its result on as an event.
    bool overlay_page = page.starts_with(std::string(ext_page::kOverlayScheme) + ":");
    if (!page.starts_with(std::string(bridge::kPageScheme) + ":") && !(overlay_page && name == "plugin:event|emit")) {
      return common::fail("shell commands are offered to the main page only");
    }
    const nlohmann::json& args = message.contains("args") ? message["args"] : nlohmann::json::object();
    constexpr std::string_view kWindow = "plugin:window|";
    if (std::string_view(name).starts_with(kWindow)) return window_command(name.substr(kWindow.size()));
    if (name == "plugin:log|log") return bridge::log_from_page(args);
    if (name == "plugin:opener|open_url") return bridge::open_url(args);
    if (name == "plugin:app|version") return nlohmann::ordered_json(std::string(kPackageVersion));
    if (name == "select_screen_region") return select_screen_region(args, jsc_value_get_context(value), reply);
    if (name == "get_core_ws_connection") return core_connection(args, jsc_value_get_context(value), reply);
    if (name == "plugin:event|emit") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        return common::fail("invalid args `event` for command `plugin:event|emit`");
      }
      auto script = bridge::emit_script(args["event"].get<std::string>(),
                                        args.contains("payload") ? args["payload"] : nlohmann::json(nullptr));
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return nlohmann::ordered_json(nullptr);
    }
    return run_command(name, args);
  }

  common::Result<nlohmann::ordered_json> run_command(std::string_view name, const nlohmann::json& args) {
    commands::CommandContext ctx{.config_dir = config_dir_,
                                 .log_dir = *dirs_.log_dir,
                                 .settings = settings_,
                                 .autostart = *autostart_,
                                 .app_config_saves = app_config_saves_,
                                 .host = *this,
                                 .ws_url = ws_url_,
                                 .core_process = core_process_};
    return commands::invoke_command(ctx, name, args);
  }

  // The page asks for Core's address when it starts and before each new attempt to reach Core.
  // Only when it says that a connection which had succeeded was lost ("lost") is the control
  // socket asked: the Core that answers now is the one to reach, since one started again after
  // the known one ended listens on another port. Otherwise the known address is the answer, and
  // Core is not contacted (a shell given a port that never answers leaves Core alone). Nothing
  // when the reply is sent later.
  std::optional<common::Result<nlohmann::ordered_json>> core_connection(const nlohmann::json& args, JSCContext* context,
                                                                        WebKitScriptMessageReply* reply) {
    bool lost = args.is_object() && args.contains("lost") && args["lost"] == true;
    if (!lost) return run_command("get_core_ws_connection", nlohmann::json::object());
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    find_running_core([this, reply, context](std::optional<std::string> found) {
      if (found) adopt_core_address(*found);
      send_reply(reply, context, run_command("get_core_ws_connection", nlohmann::json::object()));
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return std::nullopt;
  }

  common::Result<nlohmann::ordered_json> window_command(std::string_view op) {
    using Json = nlohmann::ordered_json;
    if (op == "show") {
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_present(window_);
    } else if (op == "hide") {
      gtk_widget_hide(GTK_WIDGET(window_));
    } else if (op == "close") {
      gtk_window_close(window_);
    } else if (op == "minimize") {
      gtk_window_iconify(window_);
    } else if (op == "maximize") {
      gtk_window_maximize(window_);
    } else if (op == "unmaximize") {
      gtk_window_unmaximize(window_);
    } else if (op == "is_maximized") {
      return Json(static_cast<bool>(gtk_window_is_maximized(window_)));
    } else if (op == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return common::fail("no pointer to drag with");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
    } else {
      return common::fail(fmt::format("window.{} not allowed", op));
    }
    return Json(nullptr);
  }

  std::vector<std::string> args_;
  Dirs dirs_;
  GApplication* app_ = nullptr;
  bool started_ = false;
  bool held_ = false;
  std::optional<int> exit_code_;
  std::filesystem::path config_dir_;
  commands::ShellSettings settings_;
  std::unique_ptr<XdgAutostart> autostart_;
  std::shared_ptr<core::CoreProcess> core_process_;
  std::optional<std::string> ws_url_;
  std::string token_;
  // Pages of extensions by token; nothing fills it yet.
  ext_page::Registry ext_pages_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // What the window shows: the resize edges over the page, or over the notice that replaced it.
  GtkWidget* page_holder_ = nullptr;
  // Running: the page is up and answers. Ended: its web process ended and a reload is due or under
  // way. Notice: the reloads are used up and the shell's notice is shown for good.
  enum class PageState { Running, Ended, Notice };
  PageState page_state_ = PageState::Running;
  page_recovery::ReloadBudget reload_budget_;
  guint reload_source_ = 0;
  // Last, so that it goes first: its thread writes app.json from the members above.
  platform::PendingSaves app_config_saves_{commands::kAppConfigLogTarget};
};

}  // namespace

int run(int argc, char** argv) {
  // A write to a closed pipe or socket is an error where it happens, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  web_profile::set_engine_environment();
  common::set_thread_name("main");
  std::vector<std::string> args(argv, argv + argc);
  const auto& brand = branding::shell_brand();
  Dirs dirs = resolve_dirs();
  (void)log::init(log::Config{.dir = dirs.log_dir.value_or(""),
                              .app = brand.desktop.main_binary_name,
                              .version = std::string(kPackageVersion)});
  App app(std::move(args), std::move(dirs));
  return app.run(argc, argv);
}

}  // namespace tevra
