#pragma once
// Network lighting controllers announced over multicast DNS service discovery: the declaration
// of a controller type (the service type to browse and how to make a controller of a resolved
// service), and the service browser, an interface over the Avahi client.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "resource/controller/controller.h"

namespace resource::discovery::mdns {

// What a controller type's `create` receives.
struct MdnsServiceInfo {
  std::string fullname;
  std::string name;  // the TXT property "name", else the full name
  std::string host;  // the chosen address as text
  std::map<std::string, std::string> properties;
  uint16_t port = 0;
};

// One kind of network controller. The controller `create` makes must report "host:port" as its
// port: removal finds it by that address.
struct MdnsControllerType {
  std::string service_type;  // as browsed, e.g. "_example._tcp"
  std::function<common::Result<std::unique_ptr<controller::Controller>>(const MdnsServiceInfo&)> create;
};

struct MdnsAddress {
  std::string text;  // standard text form; IPv6 link-local with "%" and the interface index
  bool ipv4 = false;
};

struct MdnsEvent {
  enum class Kind : uint8_t { SearchStarted, Resolved, Removed, SearchStopped };
  Kind kind = Kind::Resolved;
  std::string fullname;
  // Resolved: every address the service has now, in the order they came.
  std::vector<MdnsAddress> addresses;
  uint16_t port = 0;
  // TXT properties; a property without a value, or whose value is not UTF-8, has none.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
};

// Called on the browser's own thread with the browsed service type and the event.
using MdnsEventSink = std::function<void(const std::string& service_type, MdnsEvent event)>;

class MdnsBrowser {
 public:
  // Shuts the browser down: no sink call starts after it returns.
  virtual ~MdnsBrowser() = default;
  virtual common::Status browse(const std::string& service_type) = 0;
};

using MdnsBrowserFactory = std::function<common::Result<std::unique_ptr<MdnsBrowser>>(MdnsEventSink sink)>;

// The Avahi client on a thread of its own; fails when the Avahi daemon is not reachable. Avahi
// reports a service once per interface and protocol: these are merged by full name, resolved
// with all their addresses, and removed when the last one goes.
common::Result<std::unique_ptr<MdnsBrowser>> make_avahi_browser(MdnsEventSink sink);

}  // namespace resource::discovery::mdns
