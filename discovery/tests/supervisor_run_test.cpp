// The supervisor's task against adb servers: a scripted one whose phones follow the connects,
// and Debian's real one on a private port. This process never reaches an avahi-daemon.
#include "discovery/supervisor.hpp"

#include "test_support/log_capture.hpp"
#include "test_support/real_adb_server.hpp"
#include "test_support/scripted_adb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using adb_client::DeviceState;
using adb_client::Transport;
using discovery::supervisor::KnownChange;
using discovery::supervisor::ReconnectStatus;
using discovery::supervisor::StatusMap;
using test_support::ScriptedAdb;

const ReconnectStatus ONLINE_TCP{ReconnectStatus::Online{Transport::Tcp}};
const ReconnectStatus CONNECTING{ReconnectStatus::Connecting{}};
const ReconnectStatus UNSEEN{ReconnectStatus::Unseen{}};

// What one run showed: the maps in the order the watcher read them, and whether the condition was
// met. When the time limit ends the run, reached stays false but the maps are still there to
// check.
struct Watched {
  std::vector<StatusMap> maps;
  bool reached = false;
};

// Runs the supervisor until `until` holds for a published map or `limit` passes; `during`
// runs beside it (to add serials, change the phones).
Watched supervise(adb_client::AdbClient adb, std::vector<std::string> known, std::function<bool(const StatusMap&)> until,
                  std::chrono::milliseconds limit,
                  std::function<asio::awaitable<void>(base::Sender<KnownChange>&)> during = {}) {
  // Points the system bus at a socket that does not exist, so no avahi-daemon can be found through
  // it. It has to be set before the supervisor starts and stays set for the rest of the process.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
  Watched watched;
  // The io_context is run by the calling thread alone. The supervisor, the condition and the side
  // task therefore take turns on one thread, and the tests' lambdas can change captured variables
  // without a lock.
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        auto [add_tx, add_rx] = base::channel<discovery::supervisor::KnownChange>(ex, 4);
        discovery::supervisor::StatusSender sender(StatusMap{});
        // Subscribing has to come before the sender is moved into the supervisor below.
        auto statuses = sender.subscribe(ex);
        auto watch = [&]() -> asio::awaitable<void> {
          // Ends without setting reached when changed() yields false.
          while (co_await statuses.changed()) {
            watched.maps.push_back(statuses.borrow_and_update());
            if (until(watched.maps.back())) {
              watched.reached = true;
              co_return;
            }
          }
        };
        auto side = [&]() -> asio::awaitable<void> {
          if (during) co_await during(add_tx);
          // The side task must not finish by itself: a finished branch would end the whole group
          // and stop the supervisor. So it waits on a timer that does not expire until it is
          // cancelled.
          asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
          co_await forever.async_wait(asio::use_awaitable);
        };
        asio::steady_timer timer(ex, limit);
        // The first branch to complete successfully cancels the others. That is either the
        // condition, the time limit or the supervisor returning by itself.
        co_await (discovery::supervisor::run(adb, known, std::move(add_rx), std::move(sender)) || watch() ||
                  timer.async_wait(asio::use_awaitable) || side());
      },
      [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Blocks until the group is done, which keeps the locals captured by reference alive long
  // enough. An exception rethrown in the completion handler comes out here and fails the test.
  io.run();
  return watched;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SupervisorRun, ConnectsAPhoneTheAdbServerHasSeenAndFollowsItOnline) {
  ScriptedAdb adb;
  // The second service is a pairing service on port 41000. The supervisor must leave it alone,
  // which the check on the connect requests below confirms.
  adb.set_mdns_services("adb-R5C-x1\t_adb-tls-connect._tcp.\t192.0.2.2:40001\nadb-P-y\t_adb-tls-pairing._tcp.\t192.0.2.2:41000\n");
  adb.on_connect("192.0.2.2:40001", "connected to 192.0.2.2:40001", "192.0.2.2:40001\tdevice");
  test_support::LogCapture log("discovery::supervisor=debug");
  auto start = std::chrono::steady_clock::now();
  auto watched = supervise(adb_client::AdbClient(adb.endpoint()), {"R5C"},
                           [](const StatusMap& m) { return m.at("R5C") == ONLINE_TCP; }, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(watched.reached);
  // The first map already says Connecting. An Unseen map must not go out before the advertised
  // services have been taken in.
  EXPECT_EQ(watched.maps.front(), (StatusMap{{"R5C", CONNECTING}}));
  auto connects = adb.requests_starting("host:connect:");
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(connects.empty());
  for (const auto& c : connects) EXPECT_EQ(c, "host:connect:192.0.2.2:40001");
  EXPECT_EQ(log.matching("mDNS: avahi-daemon is not running").size(), 1u);
  // One log line for each connect request, however many there were.
  EXPECT_EQ(log.matching("connecting").size(), connects.size());
  EXPECT_LT(took, 3s);
  std::printf("advertised to online: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(SupervisorRun, AlreadyConnectedToAnUnauthorizedPhoneIsAFailure) {
  ScriptedAdb adb;
  adb.set_mdns_services("adb-R5C-x1\t_adb-tls-connect._tcp.\t192.0.2.2:40001\n");
  adb.set_devices({"192.0.2.2:40001\tunauthorized"});
  adb.on_connect("192.0.2.2:40001", "already connected to 192.0.2.2:40001");
  test_support::LogCapture log("discovery::supervisor=info");
  // The condition is never met, so the supervisor runs for the full 3.5 seconds, and reached is of
  // no interest here.
  auto watched = supervise(adb_client::AdbClient(adb.endpoint()), {"R5C"}, [](const StatusMap&) { return false; },
                           3500ms);
  ASSERT_FALSE(watched.maps.empty());
  // The phone's own state wins over Connecting, even though the supervisor goes on trying.
  EXPECT_EQ(watched.maps.back(), (StatusMap{{"R5C", {ReconnectStatus::Adb{{DeviceState::Unauthorized{}}}}}}));
  auto failures = log.matching("connect failed: already connected, but the phone is not online");
  EXPECT_GE(failures.size(), 1u);
  // Back-off 1 s, then 2 s, checked on the 2 s tick: attempts at 0, 2 and 4 s at most.
  auto connects = adb.requests_starting("host:connect:");
  // The first failure at 0 s allows a retry from 1 s, which the tick at 2 s picks up. The second
  // failure then waits until 4 s, after the run has ended at 3.5 s, so two attempts are the limit.
  EXPECT_LE(connects.size(), 2u);
  EXPECT_EQ(failures.size(), connects.size());
}

TEST(SupervisorRun, DropsTheOldTransportWhenThePhoneMovesToANewPort) {
  ScriptedAdb adb;
  adb.set_mdns_services("adb-R5C-x1\t_adb-tls-connect._tcp.\t192.0.2.2:40001\n");
  adb.on_connect("192.0.2.2:40001", "connected to 192.0.2.2:40001", "192.0.2.2:40001\tdevice");
  adb.on_connect("192.0.2.2:40777", "connected to 192.0.2.2:40777", "192.0.2.2:40777\tdevice");
  test_support::LogCapture log("discovery::supervisor=info");
  bool moved = false;
  auto watched = supervise(
      adb_client::AdbClient(adb.endpoint()), {"R5C"},
      [&](const StatusMap& m) {
        if (m.at("R5C") != ONLINE_TCP) return false;
        if (!moved) {
          // The phone restarts wireless debugging on another port: its old transport goes offline.
          moved = true;
          // A connect to the old port now fails, so a late attempt cannot bring the old transport
          // back online.
          adb.on_connect("192.0.2.2:40001", "failed to connect to 192.0.2.2:40001");
          adb.set_devices({"192.0.2.2:40001\toffline"});
          adb.set_mdns_services("adb-R5C-x1\t_adb-tls-connect._tcp.\t192.0.2.2:40777\n");
          return false;
        }
        return !adb.requests_starting("host:connect:192.0.2.2:40777").empty();
      },
      10s);
  ASSERT_TRUE(watched.reached);
  std::vector<std::string> changes;
  // Keeps the connects and disconnects in the order the server received them and leaves out the
  // listing requests in between.
  for (const auto& r : adb.requests())
    if (r.starts_with("host:connect:") || r.starts_with("host:disconnect:")) changes.push_back(r);
  // Connects repeat while the listing lags behind a success; the move itself is one drop
  // followed by connects to the new port only.
  ASSERT_GE(changes.size(), 3u);
  auto drop = std::find(changes.begin(), changes.end(), "host:disconnect:192.0.2.2:40001");
  ASSERT_NE(drop, changes.end());
  EXPECT_TRUE(std::all_of(changes.begin(), drop, [](auto& r) { return r == "host:connect:192.0.2.2:40001"; }));
  // Makes sure something follows the drop, since all_of is true for an empty range. Stepping past
  // drop is valid because it was just asserted to differ from end().
  EXPECT_NE(drop + 1, changes.end());
  EXPECT_TRUE(std::all_of(drop + 1, changes.end(), [](auto& r) { return r == "host:connect:192.0.2.2:40777"; }));
  EXPECT_EQ(log.matching("dropping stale transport").size(), 1u);
}

TEST(SupervisorRun, NoticesADeadTransportThatTheServerDoesNotPush) {
  ScriptedAdb adb;
  adb.set_mdns_services("adb-R5C-x1\t_adb-tls-connect._tcp.\t192.0.2.2:40001\n");
  adb.on_connect("192.0.2.2:40001", "connected to 192.0.2.2:40001", "192.0.2.2:40001\tdevice");
  // Serves as a flag and as a start time: empty until the phone has been taken offline, which must
  // happen once.
  std::optional<std::chrono::steady_clock::time_point> died;
  std::size_t connects_before = 0;
  auto watched = supervise(
      adb_client::AdbClient(adb.endpoint()), {"R5C"},
      [&](const StatusMap& m) {
        if (m.at("R5C") == ONLINE_TCP && !died) {
          // Counted before the phone goes offline, so a larger number later proves a new connect.
          // An online map left over from before cannot satisfy the condition.
          connects_before = adb.requests_starting("host:connect:").size();
          died = std::chrono::steady_clock::now();
          // Changes the listing without the server announcing it. The supervisor has to find out
          // by asking again on its own tick.
          adb.set_devices_quietly({"192.0.2.2:40001\toffline"});
        }
        return died && m.at("R5C") == ONLINE_TCP && adb.requests_starting("host:connect:").size() > connects_before;
      },
      10s);
  ASSERT_TRUE(watched.reached);
  auto statuses = watched.maps;
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), StatusMap{{"R5C", CONNECTING}}), statuses.end());
  // Four seconds leave room for the 2 s tick and for the reconnect after it.
  EXPECT_LT(std::chrono::steady_clock::now() - *died, 4s) << "one tick finds it";
}

TEST(SupervisorRun, SerialsAddedAndRemovedLaterArePublished) {
  ScriptedAdb adb;
  // The phone is listed from the start but is not known yet, so it must not appear in a map until
  // it is added.
  adb.set_devices({"R5C\tdevice\tusb:1-1"});
  bool had_both = false;
  auto watched = supervise(
      adb_client::AdbClient(adb.endpoint()), {},
      [&](const StatusMap& m) {
        // Remembers that two serials were seen. The map sizes go 1, 2, 1, and without the flag the
        // first map with one phone would end the run before the removal.
        had_both = had_both || m.size() == 2;
        return had_both && m.size() == 1;
      },
      10s,
      [](base::Sender<KnownChange>& changes) -> asio::awaitable<void> {
        // Named values: g++ 12 frees a braced temporary inside a co_await twice.
        const KnownChange add_r5c{KnownChange::Kind::Add, "R5C"};
        const KnownChange add_other{KnownChange::Kind::Add, "OTHER"};
        const KnownChange remove_other{KnownChange::Kind::Remove, "OTHER"};
        co_await sleep_for(300ms);
        co_await changes.send(add_r5c);
        co_await changes.send(add_other);
        // Gives the map with both serials time to go out before one is removed again.
        co_await sleep_for(300ms);
        co_await changes.send(remove_other);
      });
  ASSERT_TRUE(watched.reached);
  // OTHER is neither listed nor advertised, hence Unseen. R5C is online through its USB entry in
  // the listing.
  EXPECT_NE(std::find(watched.maps.begin(), watched.maps.end(),
                      StatusMap{{"OTHER", UNSEEN}, {"R5C", {ReconnectStatus::Online{Transport::Usb}}}}),
            watched.maps.end());
  EXPECT_EQ(watched.maps.back(), (StatusMap{{"R5C", {ReconnectStatus::Online{Transport::Usb}}}}));
  // A phone that is online over USB needs no connect.
  EXPECT_TRUE(adb.requests_starting("host:connect:").empty());
}

TEST(SupervisorRun, RealAdbServerWithNoPhoneLeavesAKnownPhoneUnseen) {
  test_support::RealAdbServer server;
  test_support::LogCapture log("discovery::supervisor=debug");
  auto watched = supervise(adb_client::AdbClient(server.endpoint()), {"R5C"},
                           [](const StatusMap& m) { return m.at("R5C") == UNSEEN; }, 10s);
  ASSERT_TRUE(watched.reached);
  // The condition stops at the first Unseen map, so a count of one means that no other status came
  // before it.
  EXPECT_EQ(watched.maps.size(), 1u);
  // Debian's adb 29 has no mDNS service list.
  EXPECT_GE(log.matching("adb mdns services: adb: unknown host service").size(), 1u);
}

TEST(SupervisorRun, RetriesAboutOnceASecondWhileTheAdbServerIsGone) {
  // Nothing is expected to listen on this port, so the supervisor's connections to the server
  // fail.
  auto port = test_support::free_port();
  test_support::LogCapture log("discovery::supervisor=info");
  // "adb" not being found keeps ensure_server from starting a server on this port.
  adb_client::AdbClient adb(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const char* path = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  auto watched = supervise(adb, {}, [](const StatusMap&) { return false; }, 3500ms);
  // Restored before the checks, so that a failing one does not leave later tests without a PATH.
  setenv("PATH", saved.c_str(), 1);
  auto retries = log.matching("lost adb server, retrying").size();
  // Attempts at about 0, 1, 2 and 3 seconds make four in 3.5 seconds; three allows for a slow
  // machine.
  EXPECT_GE(retries, 3u);
  EXPECT_LE(retries, 4u);
  EXPECT_GE(log.matching("`adb` not found in PATH").size(), 3u);
  EXPECT_EQ(watched.maps.size(), 0u) << "no known phones: the empty map never changes";
}

}  // namespace
