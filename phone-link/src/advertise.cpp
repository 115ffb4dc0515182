// The link's announcement on Avahi's client API. Avahi's threaded poll is the announcement's
// own thread: every callback runs there with the poll's lock held. Avahi publishes addresses
// only for its own host name, so the A records of our host name are ours to keep: one per
// IPv4 interface address, renewed when an rtnetlink message says the addresses changed.
#include "phone_link/advertise.hpp"
#include "base/log.hpp"
#include "discovery/avahi_client.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace phone_link {

namespace {

auto& log = base::log::target("tarnquill_link");

struct Address {
  AvahiIfIndex interface;
  std::uint32_t ipv4;  // network order
  auto operator<=>(const Address&) const = default;
};

// The IPv4 addresses of every interface but the loopback, sorted.
std::vector<Address> ipv4_addresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    // An alias label such as "eth0:1" names the interface before the colon.
    std::string name(a->ifa_name);
    name = name.substr(0, name.find(':'));
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) continue;
    out.push_back({static_cast<AvahiIfIndex>(index), reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr});
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A socket that becomes readable when an IPv4 address comes or goes; -1 when none can be had.
int address_watch_socket() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

using discovery::avahi::error_text;

class AvahiAnnouncement final : public Announcement, discovery::avahi::ReconnectingClient::Owner {
public:
  AvahiAnnouncement(const LinkIdentity& identity, std::uint16_t port)
      : name_(identity.id),
        host_("tarnquill-" + identity.id + ".local"),
        port_(port),
        txt_{"id=" + identity.id, "fp=" + identity.fingerprint, "name=" + identity.pc_name} {}

  AvahiAnnouncement(const AvahiAnnouncement&) = delete;
  AvahiAnnouncement& operator=(const AvahiAnnouncement&) = delete;

  ~AvahiAnnouncement() override {
    avahi_.stop();
    if (watch_) avahi_.api()->watch_free(watch_);
    if (netlink_ >= 0) close(netlink_);
    // Freeing the client frees the group, which withdraws every record.
    avahi_.close();
  }

  // Everything before the poll thread runs, so every failure is returned here.
  base::Result<void, LinkError> start() {
    if (const int code = avahi_.open(); code < 0) return mdns_error(code);
    const AvahiPoll* api = avahi_.api();
    addresses_ = ipv4_addresses();
    netlink_ = address_watch_socket();
    if (netlink_ >= 0) watch_ = api->watch_new(api, netlink_, AVAHI_WATCH_IN, on_addresses, this);
    // While the daemon renames its own host, it is registered once it runs again.
    if (avahi_client_get_state(avahi_.client()) == AVAHI_CLIENT_S_RUNNING) {
      if (const int code = publish(); code < 0) return mdns_error(code);
    }
    if (!avahi_.run()) return base::unexpected(LinkError::Mdns{"cannot start the Avahi thread"});
    return {};
  }

private:
  base::Unexpected<LinkError> mdns_error(int code) { return base::unexpected(LinkError(LinkError::Mdns{error_text(code)})); }

  // The whole description anew: the service, then one A record per interface address.
  int publish() {
    if (!group_) {
      group_ = avahi_entry_group_new(avahi_.client(), on_group, this);
      if (!group_) return avahi_client_errno(avahi_.client());
    } else {
      avahi_entry_group_reset(group_);
    }
    for (;;) {
      const int code = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                     name_.c_str(), "_tarnquill._tcp", nullptr, host_.c_str(), port_,
                                                     txt_[0].c_str(), txt_[1].c_str(), txt_[2].c_str(), nullptr);
      if (code != AVAHI_ERR_COLLISION) {
        if (code < 0) return code;
        break;
      }
      rename();  // taken by another client of this daemon
    }
    for (const auto& a : addresses_) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      address.data.ipv4.address = a.ipv4;
      // The daemon's own host name keeps the reverse (PTR) records of these addresses.
      const int code = avahi_entry_group_add_address(group_, a.interface, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                     host_.c_str(), &address);
      if (code < 0) return code;
    }
    return avahi_entry_group_commit(group_);
  }

  void rename() {
    char* other = avahi_alternative_service_name(name_.c_str());
    TQ_WARN(log, fmt::format("mDNS name \"{}\" is taken; announcing the link as \"{}\"", name_, other));
    name_ = other;
    avahi_free(other);
  }

  void publish_again() {
    if (const int code = publish(); code < 0) TQ_WARN(log, "mDNS announcement failed: " + error_text(code));
  }

  void on_state(AvahiClientState state) override {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (daemon_gone_) {
          daemon_gone_ = false;
          TQ_INFO(log, "avahi-daemon is back; announcing the link again");
        }
        publish_again();
        return;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        // The daemon is renaming its own host; ours waits until it runs again.
        if (group_) avahi_entry_group_reset(group_);
        return;
      case AVAHI_CLIENT_CONNECTING:
        return;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away and took our records with it; a new client waits for it.
        TQ_WARN(log, "avahi-daemon went away; the link is announced again when it returns",
                base::log::kv("reason", error_text(avahi_client_errno(avahi_.client()))));
        daemon_gone_ = true;
        group_ = nullptr;  // freed with its client
        avahi_.reconnect();
        return;
    }
  }

  void on_lost(int error) override { TQ_WARN(log, "mDNS announcement ended: " + error_text(error)); }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiAnnouncement*>(userdata);
    if (group != self->group_) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      self->rename();
      self->publish_again();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      TQ_WARN(log, "mDNS announcement failed: " + error_text(avahi_client_errno(self->avahi_.client())));
    }
  }

  static void on_addresses(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    auto* self = static_cast<AvahiAnnouncement*>(userdata);
    char buffer[8192];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    auto now = ipv4_addresses();
    if (now == self->addresses_) return;
    self->addresses_ = std::move(now);
    AvahiClient* client = self->avahi_.client();
    if (client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) self->publish_again();
  }

  std::string name_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string txt_[3];
  std::vector<Address> addresses_;
  discovery::avahi::ReconnectingClient avahi_{*this};
  AvahiEntryGroup* group_ = nullptr;
  AvahiWatch* watch_ = nullptr;
  int netlink_ = -1;
  bool daemon_gone_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Announcement>, LinkError> advertise(const LinkIdentity& identity, std::uint16_t port) {
  auto announcement = std::make_unique<AvahiAnnouncement>(identity, port);
  if (auto started = announcement->start(); !started) return base::unexpected(std::move(started).error());
  return std::unique_ptr<Announcement>(std::move(announcement));
}

}  // namespace phone_link
