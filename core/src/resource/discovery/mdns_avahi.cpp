// The mDNS browser over the Avahi client, on Avahi's threaded poll.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <map>

#include "logger/log.h"
#include "resource/discovery/mdns.h"

namespace resource::discovery::mdns {
namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::discovery";

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string address_text(const AvahiAddress& address, AvahiIfIndex interface) {
  char buffer[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(buffer, sizeof buffer, &address);
  std::string text = buffer;
  // A link-local IPv6 address means nothing without its interface.
  if (address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xFE &&
      (address.data.ipv6.address[1] & 0xC0) == 0x80) {
    text += fmt::format("%{}", interface);
  }
  return text;
}

class AvahiBrowser final : public MdnsBrowser {
 public:
  explicit AvahiBrowser(MdnsEventSink sink) : sink_(std::move(sink)) {}

  ~AvahiBrowser() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    // Freeing the client frees its browsers and resolvers.
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  common::Status open() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return common::fail("Failed to create the Avahi poll");
    int error = 0;
    client_ =
        avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiBrowser::on_client, this, &error);
    if (client_ == nullptr) return common::fail(avahi_strerror(error));
    if (avahi_threaded_poll_start(poll_) < 0) return common::fail("Failed to start the Avahi poll thread");
    return {};
  }

  common::Status browse(const std::string& service_type) override {
    avahi_threaded_poll_lock(poll_);
    auto& context = types_.emplace_back(TypeContext{this, service_type});
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_type.c_str(), nullptr,
                                  AvahiLookupFlags(0), &AvahiBrowser::on_browse, &context);
    common::Status status;
    if (browser == nullptr) {
      status = common::fail(avahi_strerror(avahi_client_errno(client_)));
      types_.pop_back();
    }
    avahi_threaded_poll_unlock(poll_);
    return status;
  }

 private:
  struct TypeContext {
    AvahiBrowser* owner;
    std::string type;
  };
  // One appearance of a service: on one interface, over one protocol.
  struct Instance {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    MdnsAddress address;
    uint16_t port;
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
  };

  static void on_client(AvahiClient*, AvahiClientState state, void*) {
    if (state == AVAHI_CLIENT_FAILURE) logger::warn(kLogTarget, "[mdns] Avahi client failed");
  }

  static std::string fullname(const char* name, const char* type, const char* domain) {
    char buffer[AVAHI_DOMAIN_NAME_MAX] = {};
    if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0) {
      return fmt::format("{}.{}.{}", name, type, domain);
    }
    return buffer;
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* context = static_cast<TypeContext*>(data);
    auto* self = context->owner;
    switch (event) {
      case AVAHI_BROWSER_NEW:
        if (avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                       AvahiLookupFlags(0), &AvahiBrowser::on_resolve, context) == nullptr) {
          logger::debug(kLogTarget, "[mdns] Failed to resolve service",
                        {{"service", std::string(name)}, {"err", avahi_strerror(avahi_client_errno(self->client_))}});
        }
        return;
      case AVAHI_BROWSER_REMOVE: self->remove(context->type, fullname(name, type, domain), interface, protocol); return;
      case AVAHI_BROWSER_FAILURE:
        self->sink_(context->type, MdnsEvent{MdnsEvent::Kind::SearchStopped, {}, {}, 0, {}});
        return;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED: return;
    }
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* data) {
    auto* context = static_cast<TypeContext*>(data);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
      Instance instance{
          interface, protocol, {address_text(*address, interface), address->proto == AVAHI_PROTO_INET}, port, {}};
      for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0 || key == nullptr) continue;
        std::optional<std::string> text;
        if (value != nullptr && valid_utf8(std::string_view(value, size))) text = std::string(value, size);
        instance.txt.emplace_back(key, std::move(text));
        avahi_free(key);
        avahi_free(value);
      }
      context->owner->resolved(context->type, fullname(name, type, domain), std::move(instance));
    }
    avahi_service_resolver_free(resolver);
  }

  void resolved(const std::string& type, const std::string& name, Instance instance) {
    auto& instances = services_[{type, name}];
    const uint16_t port = instance.port;
    auto txt = instance.txt;
    auto same = [&](const Instance& i) { return i.interface == instance.interface && i.protocol == instance.protocol; };
    if (auto it = std::find_if(instances.begin(), instances.end(), same); it != instances.end()) {
      *it = std::move(instance);
    } else {
      instances.push_back(std::move(instance));
    }
    report(type, name, port, txt);
  }

  void remove(const std::string& type, const std::string& name, AvahiIfIndex interface, AvahiProtocol protocol) {
    auto found = services_.find({type, name});
    if (found == services_.end()) return;
    auto& instances = found->second;
    std::erase_if(instances, [&](const Instance& i) { return i.interface == interface && i.protocol == protocol; });
    if (instances.empty()) {
      services_.erase(found);
      sink_(type, MdnsEvent{MdnsEvent::Kind::Removed, name, {}, 0, {}});
      return;
    }
    // Still there elsewhere: resolved again with the addresses it has left.
    report(type, name, instances.back().port, instances.back().txt);
  }

  void report(const std::string& type, const std::string& name, uint16_t port,
              const std::vector<std::pair<std::string, std::optional<std::string>>>& txt) {
    MdnsEvent event{MdnsEvent::Kind::Resolved, name, {}, port, txt};
    for (const auto& instance : services_[{type, name}]) {
      if (std::none_of(event.addresses.begin(), event.addresses.end(),
                       [&](const MdnsAddress& a) { return a.text == instance.address.text; })) {
        event.addresses.push_back(instance.address);
      }
    }
    sink_(type, std::move(event));
  }

  MdnsEventSink sink_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::list<TypeContext> types_;  // stable addresses: the callbacks hold them
  // Guarded by the poll's lock: touched only inside Avahi's callbacks.
  std::map<std::pair<std::string, std::string>, std::vector<Instance>> services_;
};

}  // namespace

common::Result<std::unique_ptr<MdnsBrowser>> make_avahi_browser(MdnsEventSink sink) {
  auto browser = std::make_unique<AvahiBrowser>(std::move(sink));
  if (auto opened = browser->open(); !opened) return std::move(opened).take_error();
  return std::unique_ptr<MdnsBrowser>(std::move(browser));
}

}  // namespace resource::discovery::mdns
