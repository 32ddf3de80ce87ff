#include "support/tray_host.h"

#include <gio/gio.h>

#include <thread>

namespace test_support {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GVariant* call(GDBusConnection* connection, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

}  // namespace

TrayHost::TrayHost(const std::string& bus_address) {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ == nullptr) return;
  GVariant* owned = call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
  if (owned == nullptr) return;
  guint32 outcome = 0;
  g_variant_get(owned, "(u)", &outcome);
  g_variant_unref(owned);
  if (outcome != 1) return;  // not the primary owner
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          // Items name either their object path (on the caller's connection) or a bus name.
          if (service != nullptr && service[0] == '/') {
            self->item_name_ = sender;
            self->item_path_ = service;
          } else {
            self->item_name_ = service != nullptr ? service : "";
            self->item_path_ = "/StatusNotifierItem";
          }
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
         gpointer data) -> GVariant* {
        auto* self = static_cast<TrayHost*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (!self->item_name_.empty()) {
          g_variant_builder_add(&items, "s", (self->item_name_ + self->item_path_).c_str());
        }
        return g_variant_builder_end(&items);
      },
      nullptr,
      {}};
  registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

TrayHost::~TrayHost() {
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

bool TrayHost::wait_for_item(std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (item_name_.empty() && std::chrono::steady_clock::now() < give_up) {
    if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !item_name_.empty();
}

std::optional<std::string> TrayHost::item_string(const char* property) {
  GVariant* reply = call(connection_, item_name_, item_path_, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::optional<std::string> TrayHost::menu_path() { return item_string("Menu"); }

std::vector<TrayHost::MenuEntry> TrayHost::menu() {
  std::vector<MenuEntry> entries;
  auto path = menu_path();
  if (!path) return entries;
  GVariant* reply = call(connection_, item_name_, *path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    g_variant_lookup(properties, "label", "&s", &label);
    entries.push_back({id, label != nullptr ? label : ""});
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool TrayHost::click(int id) {
  auto path = menu_path();
  if (!path) return false;
  GVariant* reply = call(connection_, item_name_, *path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool TrayHost::secondary_activate() {
  GVariant* reply = call(connection_, item_name_, item_path_, "org.kde.StatusNotifierItem", "SecondaryActivate",
                         g_variant_new("(ii)", 0, 0));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace test_support
