// The browser against real avahi-daemons in the test's own network namespaces.
#include "discovery/mdns.hpp"

#include "test_support/coro.hpp"
#include "discovery/pairing.hpp"
#include "discovery/supervisor.hpp"
#include "test_support/scripted_adb.hpp"
#include "test_support/mdns_net.hpp"
#include "test_support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

using test_support::run;

using namespace std::chrono_literals;
namespace asio = boost::asio;
using discovery::mdns::MdnsEvent;

// Both addresses belong to the one simulated phone, seen over two links. P1 is the lower of the
// two when compared by bytes (last byte 2 against 130), so it is the address expected while both
// links are up.
const auto P1 = asio::ip::make_address("192.0.2.2");
const auto P2 = asio::ip::make_address("192.0.2.130");

// The next event within `limit`; an empty outer value means none came in time.
asio::awaitable<std::optional<std::optional<MdnsEvent>>> next_within(discovery::mdns::EventReceiver& rx,
                                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer takes the coroutine's own executor, so the wait and the receive run on the same
  // context.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator completes with the first side to finish and cancels the other. Index 0 is the
  // receive and index 1 the timer.
  auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  // The received value is itself an optional, empty when the channel has ended. Callers can
  // therefore tell three outcomes apart: no answer in time (outer empty), end of channel (inner
  // empty) and an event.
  co_return std::get<0>(first);
}

// Events until `done` holds for one of them; all of them, in order.
template <class Done>
asio::awaitable<std::vector<MdnsEvent>> events_until(discovery::mdns::EventReceiver& rx, Done done,
                                                     std::chrono::milliseconds limit = 15s) {
  // If the wait ends early the last element is simply the last event seen, or the vector is empty.
  // Callers check for empty first and then compare back() with the event they wanted.
  std::vector<MdnsEvent> seen;
  // One deadline covers the whole wait. Each pass hands next_within only the time that is left, so
  // a steady stream of unwanted events cannot stretch the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto next = co_await next_within(rx, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             deadline - std::chrono::steady_clock::now()));
    // Stops on a timeout and on the end of the channel alike; the caller is not told which.
    if (!next || !*next) break;
    seen.push_back(**next);
    // The predicate runs once for each event, in order, and after the event is stored. Tests below
    // rely on this to set flags or collect names inside it.
    if (done(seen.back())) break;
  }
  co_return seen;
}

MdnsEvent resolved(std::string instance, asio::ip::address a, std::uint16_t port, bool pairing) {
  return MdnsEvent{MdnsEvent::Resolved{std::move(instance), {a, port}, pairing}};
}

// Set up during static initialisation, while its net is read only in SetUp, once tests are
// running.
auto* const environment = test_support::mdns_net_environment();

class AvahiBrowse : public testing::Test {
protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies can use net_
  // without a null check. On a machine that cannot provide the network, the tests are reported as
  // skipped with the reason in `why`.
  void SetUp() override {
    net_ = environment->net.get();
    if (!net_) GTEST_SKIP() << environment->why;
  }

  // Borrowed from the environment, which keeps ownership. Each test gets the same network, so a
  // test that changes a link has to put it back.
  test_support::MdnsNet* net_ = nullptr;
};

TEST_F(AvahiBrowse, FollowsAPhoneOverBothInterfaces) {
  run([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = discovery::mdns::new_daemon();
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so fatal
    // checks go through CO_ASSERT. The ADD_FAILURE before it puts the error's own text in the
    // output.
    if (!handle) ADD_FAILURE() << handle.error().display();
    CO_ASSERT(handle);
    const discovery::mdns::ServiceKind kinds[] = {discovery::mdns::ServiceKind::Connect};
    auto rx = discovery::mdns::browse(ex, *handle, kinds);
    CO_ASSERT(rx);
    auto phone = net_->publish("adb-R5CTX9ABC-Zk9xQw", "_adb-tls-connect._tcp", 40001);
    // A pairing service beside a browse for Connect only. If it came through, the loop over `seen`
    // below would fail on it.
    net_->publish("adb-OTHER-x1", "_adb-tls-pairing._tcp", 40002);

    // Each interface resolves on its own; once both have, the lowest address is chosen.
    auto want = resolved("adb-R5CTX9ABC-Zk9xQw", P1, 40001, false);
    auto seen = co_await events_until(*rx, [&](const MdnsEvent& e) { return e == want; });
    CO_ASSERT(!seen.empty());
    EXPECT_EQ(seen.back(), want);
    // The second interface may resolve first, so events with P2 may precede the wanted one.
    // Nothing but these two forms of the same service is accepted.
    for (const auto& e : seen)
      EXPECT_TRUE(e == want || e == resolved("adb-R5CTX9ABC-Zk9xQw", P2, 40001, false));

    // Gone from the first link only: still there, now at the second link's address.
    net_->set_link_a(1, false);
    auto elsewhere = resolved("adb-R5CTX9ABC-Zk9xQw", P2, 40001, false);
    seen = co_await events_until(*rx, [&](const MdnsEvent& e) { return e == elsewhere; });
    CO_ASSERT(!seen.empty());
    EXPECT_EQ(seen.back(), elsewhere);
    // Losing one of two links has to show as a change of address, not as a removal followed by a
    // new find.
    for (const auto& e : seen) EXPECT_FALSE(std::holds_alternative<MdnsEvent::Removed>(e.value));

    // With the second link's announcement withdrawn as well, nothing is left to resolve the name,
    // and only now is Removed expected.
    net_->withdraw(phone);
    auto removed = MdnsEvent{MdnsEvent::Removed{"adb-R5CTX9ABC-Zk9xQw", false}};
    seen = co_await events_until(*rx, [&](const MdnsEvent& e) { return e == removed; });
    CO_ASSERT(!seen.empty());
    EXPECT_EQ(seen.back(), removed);
    // The network is shared with the tests that follow, so the first link comes up again.
    net_->set_link_a(1, true);
  });
}

TEST_F(AvahiBrowse, OneChannelCarriesBothKinds) {
  run([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = discovery::mdns::new_daemon();
    if (!handle) ADD_FAILURE() << handle.error().display();
    CO_ASSERT(handle);
    const discovery::mdns::ServiceKind kinds[] = {discovery::mdns::ServiceKind::Pairing, discovery::mdns::ServiceKind::Connect};
    auto rx = discovery::mdns::browse(ex, *handle, kinds);
    CO_ASSERT(rx);
    net_->publish("tarnquill-abcdefgh", "_adb-tls-pairing._tcp", 41000);
    net_->publish("adb-R5C-x1", "_adb-tls-connect._tcp", 40001);
    net_->publish("printer", "_ipp._tcp", 631);
    bool pairing = false, connect = false;
    // The order of the two finds is open, so the predicate records each one and ends the wait only
    // when both flags are set. Ports and the pairing flag are compared but not the address, since
    // either link may answer first.
    co_await events_until(*rx, [&](const MdnsEvent& e) {
      // std::get throws for any other alternative, so this test counts on seeing Resolved events
      // only.
      const auto& r = std::get<MdnsEvent::Resolved>(e.value);
      if (r.instance == "tarnquill-abcdefgh" && r.pairing && r.addr.port() == 41000) pairing = true;
      if (r.instance == "adb-R5C-x1" && !r.pairing && r.addr.port() == 40001) connect = true;
      EXPECT_NE(r.instance, "printer");
      return pairing && connect;
    });
    EXPECT_TRUE(pairing);
    EXPECT_TRUE(connect);
  });
}

TEST_F(AvahiBrowse, DroppingTheHandleEndsTheChannel) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = discovery::mdns::new_daemon();
    if (!handle) ADD_FAILURE() << handle.error().display();
    CO_ASSERT(handle);
    const discovery::mdns::ServiceKind kinds[] = {discovery::mdns::ServiceKind::Connect, discovery::mdns::ServiceKind::Pairing};
    auto rx = discovery::mdns::browse(ex, *handle, kinds);
    CO_ASSERT(rx);
    // Assigning an error to the expected destroys the handle it held, while the receiver stays
    // alive. That is the only thing that can end the channel here.
    handle = base::unexpected(discovery::mdns::MdnsError("dropped"));
    auto next = co_await next_within(*rx, 5s);
    // The outer value shows that recv finished within 5 s; the empty inner one shows that it
    // finished because the channel ended, not with an event.
    CO_ASSERT(next.has_value());
    EXPECT_FALSE(next->has_value());
  });
}

TEST_F(AvahiBrowse, ADroppedReceiverLeavesTheLibraryRunning) {
  run([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = discovery::mdns::new_daemon();
    if (!handle) ADD_FAILURE() << handle.error().display();
    CO_ASSERT(handle);
    const discovery::mdns::ServiceKind kinds[] = {discovery::mdns::ServiceKind::Connect};
    // Round 0 starts a browse, publishes 40 services and leaves through `continue`, which destroys
    // the receiver with nothing read. Round 1 browses again on the same handle and has to find all
    // 40, which it could not if the abandoned receiver had stalled or ended the daemon.
    for (int round = 0; round < 2; ++round) {
      auto rx = discovery::mdns::browse(ex, *handle, kinds);
      CO_ASSERT(rx);
      if (round == 0) {
        for (int n = 0; n < 40; ++n) net_->publish("adb-S" + std::to_string(n) + "-x", "_adb-tls-connect._tcp", 40100 + n);
        continue;
      }
      // A set, because a service may be reported more than once, for instance when its chosen
      // address changes; only distinct names count towards 40.
      std::set<std::string> names;
      co_await events_until(*rx, [&](const MdnsEvent& e) {
        names.insert(std::get<MdnsEvent::Resolved>(e.value).instance);
        return names.size() == 40;
      });
      EXPECT_EQ(names.size(), 40u);
    }
  });
}

TEST_F(AvahiBrowse, PairsByQrCodeOnceThePhoneAnnouncesTheCodesService) {
  auto credentials = discovery::pairing::qr_credentials();
  test_support::ScriptedAdb adb;
  // The phone can be resolved at either address first, so a reply is scripted for both.
  for (const char* host : {"192.0.2.2", "192.0.2.130"})
    adb.reply_okay_text("host:pair:" + credentials.password + ":" + host + ":41000",
                        std::string("Successfully paired to ") + host + ":41000 [guid=adb-R5CTX9ABC-Zk9xQw]");
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = discovery::mdns::new_daemon();
    CO_ASSERT(handle);
    const discovery::mdns::ServiceKind kinds[] = {discovery::mdns::ServiceKind::Pairing};
    auto rx = discovery::mdns::browse(ex, *handle, kinds);
    CO_ASSERT(rx);
    // Another phone's pairing dialog is open too; only the scanned code's service counts.
    net_->publish("adb-OTHER-x1", "_adb-tls-pairing._tcp", 41001);
    net_->publish(credentials.service_name, "_adb-tls-pairing._tcp", 41000);
    auto outcome = co_await discovery::pairing::pair_qr(adb_client::AdbClient(adb.endpoint()), *rx, credentials, 20s);
    if (!outcome) ADD_FAILURE() << outcome.error().display();
    CO_ASSERT(outcome);
    // The serial comes from the guid in adb's reply, adb-R5CTX9ABC-Zk9xQw; the service name of a
    // QR pairing holds no serial.
    EXPECT_EQ(outcome->serial, "R5CTX9ABC");
  });
  auto requests = adb.requests();
  // Exactly one request shows that the other phone's service on port 41001 was not tried. The
  // prefix stops at "192.0.2." because either address is right.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("host:pair:" + credentials.password + ":192.0.2."));
}

TEST_F(AvahiBrowse, SupervisorConnectsAnAnnouncedPhoneAndReconnectsItsDroppedTransport) {
  using discovery::supervisor::ReconnectStatus;
  const ReconnectStatus online{ReconnectStatus::Online{adb_client::Transport::Tcp}};
  test_support::ScriptedAdb adb;
  for (const char* host : {"192.0.2.2", "192.0.2.130"})
    adb.on_connect(std::string(host) + ":40001", std::string("connected to ") + host + ":40001",
                   std::string(host) + ":40001\tdevice");
  using Clock = std::chrono::steady_clock;
  const std::string serial = "R5CTX9ABC";
  // Declared outside the coroutine because they are compared after run has returned.
  Clock::time_point announced, seen_online, dropped, reconnect_asked;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // add_tx sends nothing, but it lives as long as this coroutine and so keeps the channel open
    // while the supervisor runs.
    auto [add_tx, add_rx] = base::channel<discovery::supervisor::KnownChange>(ex, 4);
    discovery::supervisor::StatusSender sender(discovery::supervisor::StatusMap{});
    // Subscribed before the sender is moved into the supervisor below; afterwards it can no longer
    // be used here.
    auto statuses = sender.subscribe(ex);
    // The coroutine reaches its captures through the lambda object, so the lambda has to be a
    // named local that outlives it.
    auto story = [&]() -> asio::awaitable<void> {
      asio::steady_timer pause(ex, 500ms);
      co_await pause.async_wait(asio::use_awaitable);
      announced = Clock::now();
      net_->publish("adb-R5CTX9ABC-Zk9xQw", "_adb-tls-connect._tcp", 40001);
      // changed() gives false once the sender is gone, which ends the loop instead of waiting for
      // ever.
      while (co_await statuses.changed())
        if (statuses.borrow_and_update().at(serial) == online) break;
      seen_online = Clock::now();
      // The phone's transport drops: the adb server lists it offline.
      // Braced lists inside coroutines trip g++ 12, hence push_back.
      std::vector<std::string> offline;
      offline.push_back(adb.requests_starting("host:connect:").back().substr(13) + "\toffline");
      // Counted before the device list changes. Taken later, the count could already include the
      // reconnect, and the loop below would wait for one more.
      auto before = adb.requests_starting("host:connect:").size();
      dropped = Clock::now();
      adb.set_devices(offline);
      while (adb.requests_starting("host:connect:").size() == before) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      reconnect_asked = Clock::now();
      while (co_await statuses.changed())
        if (statuses.borrow_and_update().at(serial) == online) break;
    };
    asio::steady_timer limit(ex, 30s);
    // Indexes follow the operands: 0 the supervisor, 1 the story, 2 the limit. The story finishing
    // cancels the supervisor, which is how this test stops it.
    auto first = co_await (discovery::supervisor::run(adb_client::AdbClient(adb.endpoint()), std::vector<std::string>(1, serial), std::move(add_rx),
                                           std::move(sender)) ||
                           story() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "the story did not finish in time";
  });
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("announced to online: %lld ms; transport dropped to reconnect: %lld ms\n",
              static_cast<long long>(ms(seen_online - announced)),
              static_cast<long long>(ms(reconnect_asked - dropped)));
  // mDNS resolution plus at most one 2 s tick; a drop is acted on at the listing.
  EXPECT_LT(seen_online - announced, 5s);
  EXPECT_LT(reconnect_asked - dropped, 1s);
}

// A long-running supervisor outlives a restart of avahi-daemon: its browse goes on, and a phone
// that announces itself only afterwards is found and connected.
TEST_F(AvahiBrowse, SupervisorBrowsesAgainAfterAvahiDaemonRestarts) {
  using discovery::supervisor::ReconnectStatus;
  const ReconnectStatus online{ReconnectStatus::Online{adb_client::Transport::Tcp}};
  // Info level for the supervisor takes in both the warning about the loss and the later notice of
  // the return.
  test_support::LogCapture logs("discovery::supervisor=info");
  test_support::ScriptedAdb adb;
  for (const char* host : {"192.0.2.2", "192.0.2.130"})
    adb.on_connect(std::string(host) + ":40021", std::string("connected to ") + host + ":40021",
                   std::string(host) + ":40021\tdevice");
  const std::string serial = "RESTART1";
  bool found = false;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [add_tx, add_rx] = base::channel<discovery::supervisor::KnownChange>(ex, 4);
    discovery::supervisor::StatusSender sender(discovery::supervisor::StatusMap{});
    auto statuses = sender.subscribe(ex);
    auto story = [&]() -> asio::awaitable<void> {
      // The first statuses come after the browse has started.
      co_await statuses.changed();
      net_->stop_avahi_a();
      asio::steady_timer pause(ex);
      // Waits up to 500 × 20 ms = 10 s for the supervisor to notice the loss. Restarting sooner
      // could hide the outage from it, and the test would prove nothing.
      for (int i = 0; i < 500 && logs.matching("avahi-daemon went away").empty(); ++i) {
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      net_->start_avahi_a();
      net_->publish("adb-RESTART1-Zk9xQw", "_adb-tls-connect._tcp", 40021);
      while (co_await statuses.changed())
        if (statuses.borrow_and_update().at(serial) == online) break;
      found = true;
    };
    asio::steady_timer limit(ex, 30s);
    co_await (discovery::supervisor::run(adb_client::AdbClient(adb.endpoint()), std::vector<std::string>(1, serial),
                                         std::move(add_rx), std::move(sender)) ||
              story() || limit.async_wait(asio::use_awaitable));
  });
  EXPECT_TRUE(found) << "the phone announced after the restart was not connected";
  const auto gone = logs.matching("avahi-daemon went away; browsing again when it returns");
  // One line for each outage: a warning repeated while the daemon is away would fail here.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_NE(gone[0].find("WARN"), std::string::npos) << gone[0];
  const auto back = logs.matching("avahi-daemon is back; browsing again");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("INFO"), std::string::npos) << back[0];
}

}  // namespace
