// The link's announcement on Avahi's client API. Avahi's threaded poll is the announcement's
// own thread: every callback runs there with the poll's lock held. Avahi publishes addresses
// only for its own host name, so the A records of our host name are ours to keep: one per
// IPv4 interface address, renewed when an rtnetlink message says the addresses changed.
#include "phone_link/advertise.hpp"
#include "base/log.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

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

std::string avahi_text(int code) {
  if (code == AVAHI_ERR_NO_DAEMON) return "avahi-daemon is not running";
  return avahi_strerror(code);
}

class AvahiAnnouncement final : public Announcement {
public:
  AvahiAnnouncement(const LinkIdentity& identity, std::uint16_t port)
      : name_(identity.id),
        host_("tarnquill-" + identity.id + ".local"),
        port_(port),
        txt_{"id=" + identity.id, "fp=" + identity.fingerprint, "name=" + identity.pc_name} {}

  AvahiAnnouncement(const AvahiAnnouncement&) = delete;
  AvahiAnnouncement& operator=(const AvahiAnnouncement&) = delete;

  ~AvahiAnnouncement() override {
    if (running_) avahi_threaded_poll_stop(poll_);  // afterwards no callback runs
    if (watch_) avahi_threaded_poll_get(poll_)->watch_free(watch_);
    if (reconnect_) avahi_threaded_poll_get(poll_)->timeout_free(reconnect_);
    if (netlink_ >= 0) close(netlink_);
    // Freeing the client frees the group, which withdraws every record.
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  // Everything before the poll thread runs, so every failure is returned here.
  base::Result<void, LinkError> start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return mdns_error(AVAHI_ERR_NO_MEMORY);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    int error = 0;
    // With NO_FAIL a missing daemon shows as CONNECTING: refused here at start, waited for
    // by the client made after the daemon went away.
    client_ = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, on_client, this, &error);
    if (!client_) return mdns_error(error);
    const AvahiClientState state = avahi_client_get_state(client_);
    if (state == AVAHI_CLIENT_CONNECTING) return mdns_error(AVAHI_ERR_NO_DAEMON);
    if (state == AVAHI_CLIENT_FAILURE) return mdns_error(avahi_client_errno(client_));
    addresses_ = ipv4_addresses();
    netlink_ = address_watch_socket();
    if (netlink_ >= 0) watch_ = api->watch_new(api, netlink_, AVAHI_WATCH_IN, on_addresses, this);
    reconnect_ = api->timeout_new(api, nullptr, on_reconnect, this);
    // While the daemon renames its own host, it is registered once it runs again.
    if (state == AVAHI_CLIENT_S_RUNNING) {
      if (const int code = publish(); code < 0) return mdns_error(code);
    }
    started_ = true;
    if (avahi_threaded_poll_start(poll_) < 0) return base::unexpected(LinkError::Mdns{"cannot start the Avahi thread"});
    running_ = true;
    return {};
  }

private:
  base::Unexpected<LinkError> mdns_error(int code) { return base::unexpected(LinkError(LinkError::Mdns{avahi_text(code)})); }

  // The whole description anew: the service, then one A record per interface address.
  int publish() {
    if (!group_) {
      group_ = avahi_entry_group_new(client_, on_group, this);
      if (!group_) return avahi_client_errno(client_);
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
    if (const int code = publish(); code < 0) TQ_WARN(log, "mDNS announcement failed: " + avahi_text(code));
  }

  static void on_client(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiAnnouncement*>(userdata);
    self->client_ = client;
    // Before the poll thread runs, `start` acts on the state itself.
    if (!self->started_) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (self->daemon_gone_) {
          self->daemon_gone_ = false;
          TQ_INFO(log, "avahi-daemon is back; announcing the link again");
        }
        self->publish_again();
        return;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        // The daemon is renaming its own host; ours waits until it runs again.
        if (self->group_) avahi_entry_group_reset(self->group_);
        return;
      case AVAHI_CLIENT_CONNECTING:
        return;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away and took our records with it. This client is done; a new one
        // waits for the daemon, made outside this callback since the client cannot be
        // freed inside its own.
        TQ_WARN(log, "avahi-daemon went away; the link is announced again when it returns",
                base::log::kv("reason", avahi_text(avahi_client_errno(client))));
        self->daemon_gone_ = true;
        self->group_ = nullptr;  // freed with its client
        timeval now{};
        avahi_threaded_poll_get(self->poll_)->timeout_update(self->reconnect_, &now);
        return;
    }
  }

  static void on_reconnect(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<AvahiAnnouncement*>(userdata);
    avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);
    avahi_client_free(self->client_);
    int error = 0;
    self->client_ = avahi_client_new(avahi_threaded_poll_get(self->poll_), AVAHI_CLIENT_NO_FAIL, on_client, self, &error);
    if (!self->client_) TQ_WARN(log, "mDNS announcement ended: " + avahi_text(error));
  }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiAnnouncement*>(userdata);
    if (group != self->group_) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      self->rename();
      self->publish_again();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      TQ_WARN(log, "mDNS announcement failed: " + avahi_text(avahi_client_errno(self->client_)));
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
    if (self->client_ && avahi_client_get_state(self->client_) == AVAHI_CLIENT_S_RUNNING) self->publish_again();
  }

  std::string name_;
  const std::string host_;
  const std::uint16_t port_;
  const std::string txt_[3];
  std::vector<Address> addresses_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiWatch* watch_ = nullptr;
  AvahiTimeout* reconnect_ = nullptr;
  int netlink_ = -1;
  bool started_ = false;
  bool running_ = false;
  bool daemon_gone_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Announcement>, LinkError> advertise(const LinkIdentity& identity, std::uint16_t port) {
  auto announcement = std::make_unique<AvahiAnnouncement>(identity, port);
  if (auto started = announcement->start(); !started) return base::unexpected(std::move(started).error());
  return std::unique_ptr<Announcement>(std::move(announcement));
}

}  // namespace phone_link
