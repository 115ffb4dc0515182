// The client against Debian's adb server with no phone attached, on a port of its own.
#include "adb_client/client.hpp"

#include "test_support/real_adb_server.hpp"
#include "base/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace adb_client;
using namespace test_support;
using ::testing::MatchesRegex;

// Member order matters: the client is built from the server's endpoint, so the server comes first.
// Destruction runs backwards, so the runtime goes before the client and the server it talks to.
class RealServer : public ::testing::Test {
protected:
  // Blocks the test thread until the coroutine finishes and hands back its result, so the tests
  // read as plain sequential code.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // Gives "succeeded" when there is no error, so a call that unexpectedly works shows up as a
  // readable text mismatch instead of an access to a missing error.
  template <class T>
  static std::string failure(const AdbResult<T>& r) {
    return r ? "succeeded" : r.error().display();
  }

  RealAdbServer server;
  AdbClient client{server.endpoint()};
  base::Runtime rt{2};
};

TEST_F(RealServer, VersionQueryAnswersFourHexDigits) {
  const auto version = run(client.query("host:version"));
  ASSERT_TRUE(version) << version.error().display();
  EXPECT_THAT(*version, MatchesRegex("[0-9a-f]{4}"));
}

// The text after "adb: " is the server's own, which shows that the client passes a refusal on
// unchanged.
TEST_F(RealServer, UnknownHostServiceIsFailedWithTheServersMessage) {
  EXPECT_EQ(failure(run(client.query("host:no-such-thing"))), "adb: unknown host service");
}

TEST_F(RealServer, EnsureServerFindsItRunning) { EXPECT_TRUE(run(client.ensure_server())); }

TEST_F(RealServer, NoDevicesListed) {
  const auto list = run(client.devices());
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_TRUE(list->empty());
}

// With no phone attached the server still sends a first list. The outer check is that a list
// arrived, the inner one that it has no entries.
TEST_F(RealServer, TrackingStartsWithTheEmptyList) {
  auto rx = run(client.track_devices());
  ASSERT_TRUE(rx) << rx.error().display();
  const auto first = rt.block_on(rx->receive());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
}

TEST_F(RealServer, ConnectToAClosedPortFailsWithTheServersText) {
  // The port is picked at run time, so the expected message is put together from the same string
  // as the request.
  const auto port = std::to_string(free_port());
  EXPECT_EQ(failure(run(client.connect_device("127.0.0.1:" + port))),
            "adb: failed to connect to '127.0.0.1:" + port + "': Connection refused");
}

TEST_F(RealServer, DisconnectOfAnUnknownTargetFails) {
  const auto port = std::to_string(free_port());
  EXPECT_EQ(failure(run(client.disconnect_device("127.0.0.1:" + port))),
            "adb: no such device '127.0.0.1:" + port + "'");
}

// Debian's adb 29 knows neither request; newer servers answer them.
TEST_F(RealServer, PairAndMdnsAreUnknownToThisServer) {
  EXPECT_EQ(failure(run(client.pair("127.0.0.1:1", "123456"))), "adb: unknown host service");
  EXPECT_EQ(failure(run(client.mdns_services())), "adb: unknown host service");
}

// The shell and push requests must both stop at choosing the device: the error names the serial,
// and neither the command nor the file contents come into play.
TEST_F(RealServer, PhoneRequestsForAnAbsentSerialFail) {
  EXPECT_EQ(failure(run(client.shell("absent", "true"))), "adb: device 'absent' not found");
  const std::vector<std::uint8_t> contents = {1};
  EXPECT_EQ(failure(run(client.push("absent", "/data/local/tmp/x", contents, 420))),
            "adb: device 'absent' not found");
  // This server gives these two refusals an empty message.
  EXPECT_EQ(failure(run(client.forward("absent", "localabstract:tarnquill"))), "adb: ");
  // An empty refusal is still told apart from success, which `failure` would report as
  // "succeeded".
  EXPECT_EQ(failure(run(client.kill_forward("absent", "tcp:1"))), "adb: ");
}

}  // namespace
