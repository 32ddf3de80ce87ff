#pragma once
// Plays the desktop's tray host on a session bus: a StatusNotifierWatcher that items register
// with, and a reader of the registered item's title and menu (dbusmenu) that can click items.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace test_support {

class TrayHost {
 public:
  // Connects to the bus and takes the watcher's name; check ok() afterwards.
  explicit TrayHost(const std::string& bus_address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool ok() const { return registration_ != 0; }

  // Waits (serving the bus) until an item has registered.
  bool wait_for_item(std::chrono::milliseconds timeout);

  // A property of the item (its string value), such as "Title".
  std::optional<std::string> item_string(const char* property);

  struct MenuEntry {
    int id;
    std::string label;
  };
  // The top-level entries of the item's menu; empty when it cannot be read.
  std::vector<MenuEntry> menu();

  // Sends the "clicked" event for an entry id.
  bool click(int id);
  // The middle click on the item.
  bool secondary_activate();

 private:
  std::optional<std::string> menu_path();

  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::string item_name_;
  std::string item_path_;
};

}  // namespace test_support
