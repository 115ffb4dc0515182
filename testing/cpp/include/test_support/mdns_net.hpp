#pragma once
// The test's own mDNS network (see mdns-net): two namespaces with an avahi-daemon each on
// private buses. Phones are announced with avahi-publish on side b; the code under test
// talks to side a's daemon through DBUS_SYSTEM_BUS_ADDRESS.
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class MdnsNet {
public:
  // Empty when this machine cannot make network namespaces; `why` then says why.
  static std::unique_ptr<MdnsNet> start(std::string& why);
  MdnsNet(const MdnsNet&) = delete;
  MdnsNet& operator=(const MdnsNet&) = delete;
  ~MdnsNet();

  // Side a's bus, for DBUS_SYSTEM_BUS_ADDRESS.
  std::string bus_a() const { return "unix:path=" + dir_ + "/a/bus"; }

  // avahi-publish -s NAME TYPE PORT in namespace b; the announcement lives until `withdraw`.
  pid_t publish(const std::string& name, const std::string& type, std::uint16_t port);
  void withdraw(pid_t publisher);

  // Side a's ends of the first and the second link.
  void set_link_a(int which, bool up);
  const std::string& link_a(int which) const { return names_.at(which == 1 ? 2 : 3); }

  // The network namespace of side 'a' or 'b', and side b's bus.
  const std::string& netns(char side) const { return names_.at(side == 'a' ? 0 : 1); }
  std::string bus_b() const { return "unix:path=" + dir_ + "/b/bus"; }

  // Stops or starts again side a's avahi-daemon; `start_avahi_a` returns once it answers.
  void stop_avahi_a();
  void start_avahi_a();

private:
  MdnsNet() = default;

  TempDir tmp_{"tqmdns"};
  std::string dir_ = tmp_.path();
  std::vector<std::string> names_;  // namespace a, namespace b, link 1 and link 2 of side a
  std::vector<pid_t> publishers_;
};

// One network for the whole test binary: libdbus reads the system bus address only once. Made
// before the first test, with DBUS_SYSTEM_BUS_ADDRESS then pointing at side a, and ended after
// the last.
class MdnsNetEnvironment : public testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<MdnsNet> net;  // empty when this machine cannot make it; `why` says why
  std::string why;
};

// The binary's MdnsNetEnvironment, registered with GoogleTest on the first call.
MdnsNetEnvironment* mdns_net_environment();

// Runs a program with these arguments and waits; its exit status.
int run_program(const std::vector<std::string>& argv);

}  // namespace test_support
