// The link's announcement against real avahi-daemons in the test's own network namespaces:
// announced from side a, seen with avahi-browse and avahi-resolve from side b.
#include "phone_link/advertise.hpp"

#include "test_support/log_capture.hpp"
#include "test_support/mdns_net.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace phone_link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto* const environment = test_support::mdns_net_environment();

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// One resolved line of `avahi-browse -p`.
struct Seen {
  std::string interface, name, host, address, port, txt;
};

class Announce : public testing::Test {
protected:
  void SetUp() override {
    net_ = environment->net.get();
    if (!net_) GTEST_SKIP() << environment->why;
    std::string id;
    push_hex(random_bytes(8), id);
    identity_ = LinkIdentity{id, "desk", {}, {}, sha256_hex(id)};
  }

  // advertise() from inside namespace a, where avahi-daemon a and its interfaces are: its
  // thread and address watch inherit the namespace of the thread that starts them.
  base::Result<std::unique_ptr<Announcement>, LinkError> advertise_in_a(const LinkIdentity& identity,
                                                                       std::uint16_t port) {
    std::optional<base::Result<std::unique_ptr<Announcement>, LinkError>> result;
    in_netns('a', [&] { result = advertise(identity, port); });
    return std::move(*result);
  }

  // Runs `f` on a thread of its own inside namespace `side`.
  void in_netns(char side, const std::function<void()>& f) {
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + net_->netns(side)).c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    }).join();
  }

  // The TXT strings of the instance as they travel, in their order: a one-shot (legacy
  // unicast) mDNS query from side b's end of the first link.
  std::vector<std::string> txt_on_the_wire(const std::string& instance) {
    std::vector<std::string> strings;
    in_netns('b', [&] {
      std::string query("\x12\x34\0\0\0\x01\0\0\0\0\0\0", 12);
      for (std::string label : {instance, std::string("_tarnquill"), std::string("_tcp"), std::string("local")}) {
        query += static_cast<char>(label.size());
        query += label;
      }
      query += std::string("\0\0\x10\0\x01", 5);  // TXT, IN
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      in_addr out{};
      ::inet_pton(AF_INET, "192.0.2.2", &out);
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
      timeval wait{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(5353);
      ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
      for (int attempt = 0; attempt < 5 && strings.empty(); ++attempt) {
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        char reply[1500];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n <= 0) continue;
        // The TXT data begins at the first of the three strings, after its 2-byte length.
        const std::string_view bytes(reply, static_cast<size_t>(n));
        size_t at = std::min({bytes.find("id="), bytes.find("fp="), bytes.find("name=")});
        if (at == std::string_view::npos || at < 3) continue;
        --at;
        const size_t stop = at + (static_cast<unsigned char>(bytes[at - 2]) << 8 | static_cast<unsigned char>(bytes[at - 1]));
        while (at < stop && at < bytes.size()) {
          const size_t len = static_cast<unsigned char>(bytes[at]);
          strings.emplace_back(bytes.substr(at + 1, len));
          at += 1 + len;
        }
      }
      ::close(fd);
    });
    return strings;
  }

  std::string in_b(const std::string& command) {
    return output_of("ip netns exec " + net_->netns('b') + " env DBUS_SYSTEM_BUS_ADDRESS=" + net_->bus_b() + " " +
                     command + " 2>/dev/null");
  }

  // What side b resolves of the link service now.
  std::vector<Seen> browse_from_b() {
    std::vector<Seen> seen;
    std::istringstream lines(in_b("avahi-browse -rpt _tarnquill._tcp"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f(1);
      for (char c : line) {
        if (c == ';')
          f.emplace_back();
        else
          f.back().push_back(c);
      }
      if (f.size() >= 10 && f[0] == "=") seen.push_back({f[1], f[3], f[6], f[7], f[8], f[9]});
    }
    return seen;
  }

  // Browses until `done` holds; false when it never did within the limit.
  bool browse_until(const std::function<bool(const std::vector<Seen>&)>& done, Clock::duration limit = 20s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (done(browse_from_b())) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  static bool waits_for(const std::function<bool()>& done, Clock::duration limit = 20s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (done()) return true;
    return false;
  }

  std::function<bool(const std::vector<Seen>&)> has(std::string name) {
    return [name](const std::vector<Seen>& seen) {
      return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.name == name; });
    };
  }
  std::function<bool(const std::vector<Seen>&)> lacks(std::string name) {
    return [h = has(name)](const std::vector<Seen>& seen) { return !h(seen); };
  }

  test_support::MdnsNet* net_ = nullptr;
  LinkIdentity identity_;
};

TEST_F(Announce, IdFingerprintAndNameOnAHostNameOfItsOwnUntilReleased) {
  auto announcement = advertise_in_a(identity_, 27190);
  ASSERT_TRUE(announcement) << announcement.error().display();
  const auto& id = identity_.id;
  std::vector<Seen> seen;
  ASSERT_TRUE(browse_until([&](const std::vector<Seen>& now) {
    seen = now;
    return has(id)(now);
  }));
  for (const auto& s : seen) {
    if (s.name != id) continue;
    EXPECT_EQ(s.host, "tarnquill-" + id + ".local");
    EXPECT_EQ(s.port, "27190");
    // Each link carries the address of side a's end of that link.
    EXPECT_TRUE(s.address == "192.0.2.1" || s.address == "192.0.2.129") << s.address;
  }
  const std::vector<std::string> txt{"id=" + id, "fp=" + identity_.fingerprint, "name=desk"};
  EXPECT_EQ(txt_on_the_wire(id), txt);
  auto resolved = in_b("avahi-resolve -4 -n tarnquill-" + id + ".local");
  EXPECT_TRUE(resolved == "tarnquill-" + id + ".local\t192.0.2.1\n" ||
              resolved == "tarnquill-" + id + ".local\t192.0.2.129\n")
      << resolved;

  announcement->reset();
  EXPECT_TRUE(browse_until(lacks(id)));
  EXPECT_EQ(in_b("avahi-resolve -4 -n tarnquill-" + id + ".local"), "");
}

TEST_F(Announce, AnAddressAddedToAnInterfaceIsPublishedOnIt) {
  auto announcement = advertise_in_a(identity_, 27190);
  ASSERT_TRUE(announcement) << announcement.error().display();
  const auto& id = identity_.id;
  auto at = [&](std::string address) {
    return [id, address](const std::vector<Seen>& seen) {
      return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.name == id && s.address == address; });
    };
  };
  ASSERT_TRUE(browse_until(at("192.0.2.129")));
  // The second link moves to a new address; only the A record on that link can say so.
  const auto ns = net_->netns('a');
  const auto& link = net_->link_a(2);
  // Else removing the link's first address would take the added one with it.
  ASSERT_EQ(test_support::run_program({"ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                                       "net.ipv4.conf." + link + ".promote_secondaries=1"}),
            0);
  ASSERT_EQ(test_support::run_program({"ip", "-n", ns, "addr", "add", "192.0.2.140/25", "dev", link}), 0);
  ASSERT_EQ(test_support::run_program({"ip", "-n", ns, "addr", "del", "192.0.2.129/25", "dev", link}), 0);
  EXPECT_TRUE(browse_until(at("192.0.2.140")));
  test_support::run_program({"ip", "-n", ns, "addr", "add", "192.0.2.129/25", "dev", link});
  test_support::run_program({"ip", "-n", ns, "addr", "del", "192.0.2.140/25", "dev", link});
  EXPECT_TRUE(browse_until(at("192.0.2.129")));
}

TEST_F(Announce, ComesBackAfterAvahiDaemonRestarts) {
  auto announcement = advertise_in_a(identity_, 27190);
  ASSERT_TRUE(announcement) << announcement.error().display();
  ASSERT_TRUE(browse_until(has(identity_.id)));

  test_support::LogCapture logs("info");
  net_->stop_avahi_a();
  EXPECT_TRUE(waits_for([&] { return !logs.matching("avahi-daemon went away").empty(); }));
  EXPECT_TRUE(browse_until(lacks(identity_.id)));
  net_->start_avahi_a();
  EXPECT_TRUE(browse_until(has(identity_.id)));
  EXPECT_EQ(logs.matching("avahi-daemon is back").size(), 1u);
  const auto warned = logs.matching("avahi-daemon went away");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
}

TEST_F(Announce, ANameTakenOnTheNetworkIsReplacedByAnAlternative) {
  // Another computer announces the same instance name first.
  const pid_t other = net_->publish(identity_.id, "_tarnquill._tcp", 9);
  ASSERT_TRUE(browse_until(has(identity_.id)));
  test_support::LogCapture logs("info");
  auto announcement = advertise_in_a(identity_, 27190);
  ASSERT_TRUE(announcement) << announcement.error().display();
  // avahi-browse -p writes the space as \032 and "#" as \035.
  EXPECT_TRUE(browse_until(has(identity_.id + "\\032\\0352")));
  auto warned = logs.matching("is taken; announcing the link as \"" + identity_.id + " #2\"");
  EXPECT_EQ(warned.size(), 1u);
  net_->withdraw(other);
}

TEST_F(Announce, FailsAtOnceWithoutAvahiDaemonOrWithADescriptionItRefuses) {
  auto long_name = identity_;
  long_name.pc_name = std::string(300, 'n');
  auto refused = advertise_in_a(long_name, 27190);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get<LinkError::Mdns>(), nullptr) << refused.error().debug();

  net_->stop_avahi_a();
  auto absent = advertise_in_a(identity_, 27190);
  net_->start_avahi_a();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "mDNS: avahi-daemon is not running");
}

}  // namespace
}  // namespace phone_link
