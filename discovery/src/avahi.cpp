// The mDNS library on Avahi's client API. Avahi's threaded poll is the library's own
// thread: every callback runs there with the poll's lock held, and every call from another
// thread takes that lock. Events leave that thread only through unbounded streams, so
// Avahi never waits on a consumer.
#include "discovery/mdns.hpp"
#include "base/runtime.hpp"
#include "discovery/avahi_client.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <cstring>
#include <map>
#include <tuple>

namespace discovery::mdns {

namespace {

using Stream = base::Sender<ServiceEvent>;

struct Browse;

struct Service;

// One (interface, protocol) on which Avahi reported the service, with its resolver.
struct Entry {
  Browse* browse = nullptr;
  Service* service = nullptr;
  AvahiServiceResolver* resolver = nullptr;
  std::optional<asio::ip::address> address;
  std::uint16_t port = 0;
};

struct Service {
  std::string name;
  std::string type;
  std::string domain;
  std::map<std::pair<AvahiIfIndex, AvahiProtocol>, std::unique_ptr<Entry>> entries;
};

struct Browse {
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::string type;  // with its domain and trailing dot
  Stream stream;
  std::map<std::tuple<std::string, std::string, std::string>, std::unique_ptr<Service>> services;

  explicit Browse(Stream s) : stream(std::move(s)) {}
  ~Browse() { drop_lookups(); }

  // Frees the browser and its resolvers and forgets the services, which a new browser finds
  // again.
  void drop_lookups() {
    for (auto& [key, service] : services)
      for (auto& [where, entry] : service->entries)
        if (entry->resolver) avahi_service_resolver_free(entry->resolver);
    services.clear();
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
  }
  // The same when the client they belonged to has freed them already.
  void forget_lookups() {
    services.clear();
    browser = nullptr;
  }

  void emit(ServiceEvent event) { stream.try_send(std::move(event)); }
};

std::string fullname_of(const Service& s) { return s.name + "." + s.type + "." + s.domain + "."; }

std::vector<asio::ip::address> addresses_of(const Service& s) {
  std::vector<asio::ip::address> out;
  for (const auto& [where, entry] : s.entries)
    if (entry->address) out.push_back(*entry->address);
  return out;
}

std::optional<asio::ip::address> to_address(const AvahiAddress* a) {
  if (!a) return std::nullopt;
  if (a->proto == AVAHI_PROTO_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &a->data.ipv4.address, 4);
    return asio::ip::address_v4(bytes);
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), a->data.ipv6.address, 16);
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                 const char*, const char*, const char*, const AvahiAddress* a, uint16_t port, AvahiStringList*,
                 AvahiLookupResultFlags, void* userdata) {
  auto* entry = static_cast<Entry*>(userdata);
  if (event != AVAHI_RESOLVER_FOUND) {
    avahi_service_resolver_free(r);
    entry->resolver = nullptr;
    return;
  }
  entry->address = to_address(a);
  entry->port = port;
  const Service& s = *entry->service;
  entry->browse->emit(ServiceEvent{ServiceEvent::Resolved{entry->browse->type, fullname_of(s), addresses_of(s), port}});
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      auto& service = b->services[{name, type, domain}];
      if (!service) service = std::make_unique<Service>(Service{name, type, domain, {}});
      auto& entry = service->entries[{interface, protocol}];
      if (entry) return;
      entry = std::make_unique<Entry>(Entry{b, service.get(), nullptr, std::nullopt});
      // Only IPv4 addresses are ever used; one resolver per interface and protocol stays
      // alive so a changed port or address is reported again.
      entry->resolver = avahi_service_resolver_new(b->client, interface, protocol, name, type, domain,
                                                   AVAHI_PROTO_INET, AvahiLookupFlags(0), on_resolved, entry.get());
      b->emit(ServiceEvent{ServiceEvent::Found{b->type, fullname_of(*service)}});
      return;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = b->services.find({name, type, domain});
      if (it == b->services.end()) return;
      Service& service = *it->second;
      auto e = service.entries.find({interface, protocol});
      if (e == service.entries.end()) return;
      bool had_address = e->second->address.has_value();
      if (e->second->resolver) avahi_service_resolver_free(e->second->resolver);
      service.entries.erase(e);
      if (service.entries.empty()) {
        b->emit(ServiceEvent{ServiceEvent::Removed{b->type, fullname_of(service)}});
        b->services.erase(it);
        return;
      }
      auto remaining = addresses_of(service);
      if (had_address && !remaining.empty()) {
        // Still present on another interface, whose addresses now decide the lowest one.
        std::uint16_t port = 0;
        for (auto& [where, other] : service.entries)
          if (other->address) port = other->port;
        b->emit(ServiceEvent{ServiceEvent::Resolved{b->type, fullname_of(service), std::move(remaining), port}});
      }
      return;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
      b->emit(ServiceEvent{ServiceEvent::AllForNow{b->type}});
      return;
    case AVAHI_BROWSER_FAILURE:
      // A lost daemon is the client's to handle: the browse goes on when it is back.
      if (avahi_client_get_state(b->client) != AVAHI_CLIENT_FAILURE) b->stream.reset();
      return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      return;
  }
}

}  // namespace

// The browses go on across the daemon's restarts: their lookups went with the client it
// failed, and the browsers start again once the new client runs.
class Daemon final : avahi::ReconnectingClient::Owner {
public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { shutdown(*this); }

  static base::Result<std::unique_ptr<Daemon>, MdnsError> start() {
    auto d = std::make_unique<Daemon>();
    if (const int code = d->avahi_.open(); code < 0) return base::unexpected(MdnsError::from_avahi(code));
    if (!d->avahi_.run()) return base::unexpected(MdnsError("cannot start the Avahi poll thread"));
    return d;
  }

  base::Result<ServiceStream, MdnsError> browse(const asio::any_io_executor& executor, ServiceKind kind) {
    auto [tx, rx] = base::channel<ServiceEvent>(executor, base::unbounded);
    auto b = std::make_unique<Browse>(std::move(tx));
    b->type = std::string(service_type(kind));
    avahi_.lock();
    if (failed_) {
      avahi_.unlock();
      return base::unexpected(MdnsError::from_avahi(AVAHI_ERR_DISCONNECTED));
    }
    // While the daemon is gone the browser is made when it is back.
    if (!gone_) {
      if (const int code = start_browser(*b); code < 0) {
        avahi_.unlock();
        return base::unexpected(MdnsError::from_avahi(code));
      }
    }
    b->emit(ServiceEvent{ServiceEvent::SearchStarted{b->type}});
    browses_.push_back(std::move(b));
    avahi_.unlock();
    return std::move(rx);
  }

  void stop() {
    avahi_.stop();
    browses_.clear();
    avahi_.close();
  }

private:
  // Avahi's error code when the browser cannot be made.
  int start_browser(Browse& b) {
    b.client = avahi_.client();
    // Avahi wants the type without the domain.
    auto bare = b.type.substr(0, b.type.size() - std::string_view(".local.").size());
    b.browser = avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, bare.c_str(), nullptr,
                                          AvahiLookupFlags(0), on_browse, &b);
    return b.browser ? 0 : avahi_client_errno(b.client);
  }

  void on_state(AvahiClientState state) override {
    if (state == AVAHI_CLIENT_S_RUNNING && gone_) {
      gone_ = false;
      for (auto& b : browses_) {
        if (start_browser(*b) < 0) {
          b->stream.reset();
          continue;
        }
        b->emit(ServiceEvent{ServiceEvent::DaemonBack{b->type}});
      }
    } else if (state == AVAHI_CLIENT_FAILURE && !gone_) {
      gone_ = true;
      for (auto& b : browses_) {
        b->drop_lookups();
        b->emit(ServiceEvent{ServiceEvent::DaemonGone{b->type}});
      }
      avahi_.reconnect();
    }
  }

  // No client could be made: the streams end. Lookups that a short-lived client made went
  // with it.
  void on_lost(int) override {
    failed_ = true;
    for (auto& b : browses_) {
      b->forget_lookups();
      b->stream.reset();
    }
  }

  avahi::ReconnectingClient avahi_{*this};
  bool gone_ = false;    // avahi-daemon went away; the current client waits for it
  bool failed_ = false;  // no new client could be made
  std::vector<std::unique_ptr<Browse>> browses_;
};

MdnsError MdnsError::from_avahi(int code) { return MdnsError(avahi::error_text(code)); }

MdnsHandle::MdnsHandle(std::unique_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}
MdnsHandle::MdnsHandle(MdnsHandle&&) noexcept = default;
MdnsHandle& MdnsHandle::operator=(MdnsHandle&&) noexcept = default;
MdnsHandle::~MdnsHandle() = default;

void shutdown(Daemon& daemon) { daemon.stop(); }

base::Result<MdnsHandle, MdnsError> new_daemon() {
  auto d = Daemon::start();
  if (!d) return base::unexpected(std::move(d).error());
  return MdnsHandle(std::move(*d));
}

base::Result<EventReceiver, MdnsError> browse(const asio::any_io_executor& executor, MdnsHandle& handle,
                                              std::span<const ServiceKind> kinds) {
  auto [tx, rx] = base::channel<MdnsEvent>(executor, EVENT_CAPACITY);
  for (auto kind : kinds) {
    auto stream = handle.daemon().browse(executor, kind);
    if (!stream) return base::unexpected(std::move(stream).error());
    rx.own(base::Task<void>::spawn(executor, forward(std::move(*stream), tx)));
  }
  return std::move(rx);
}

}  // namespace discovery::mdns
