// Asking a running daemon to open the window, over a private session bus.
#include "daemon/activate.hpp"
#include "test_support/processes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ActivateRunningInstance, NoDaemonIsNotActivated) {
  test_support::SessionBus bus;
  // Nobody answering on the fresh bus is a successful result holding false, not an error.
  auto r = tarnquill::daemon::activate_running_instance("SERIAL1");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(*r);
}

TEST(ActivateRunningInstance, ARunningDaemonGetsTheMirrorActionWithTheSerial) {
  test_support::SessionBus bus;
  test_support::Process daemon(
      {"/usr/bin/python3", std::string(std::getenv("TQ_SOURCE_DIR")) + "/tarnquill/tests/fake_daemon.py"});
  // Waiting for this line keeps the call from running before the fake daemon is up.
  ASSERT_EQ(daemon.read_line(), "ready");
  // The empty serial must arrive too, as `mirror ''`.
  for (const std::string serial : {"R58M123ABC", ""}) {
    auto r = tarnquill::daemon::activate_running_instance(serial);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(*r);
    EXPECT_EQ(daemon.read_line(), "mirror '" + serial + "'");
  }
}

TEST(ActivateRunningInstance, NoSessionBusIsADBusError) {
  // TRUE replaces an address already set. The socket path does not exist, so connecting itself
  // fails, unlike a bus without a daemon.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnquill-test-bus", TRUE);
  auto r = tarnquill::daemon::activate_running_instance("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<mirror::Error::DBus>());
  EXPECT_EQ(r.error().display().rfind("D-Bus: ", 0), 0u) << r.error().display();
}

}  // namespace
