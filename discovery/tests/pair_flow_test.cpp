// The pairing flows against a scripted adb server: real "host:pair:" requests and replies.
#include "discovery/pairing.hpp"

#include "test_support/coro.hpp"

#include "base/error.hpp"
#include "test_support/scripted_adb.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/real_adb_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using test_support::run;

using namespace std::chrono_literals;
namespace asio = boost::asio;
using discovery::mdns::MdnsEvent;
using discovery::pairing::PairingError;
using test_support::ScriptedAdb;

// The pairing flag is true and the address fixed, so tests vary only the name and the port.
MdnsEvent pairing_service(std::string instance, std::uint16_t port) {
  return MdnsEvent{MdnsEvent::Resolved{std::move(instance), {asio::ip::make_address("192.0.2.2"), port}, true}};
}

// The serial is the part of the guid between "adb-" and the last dash, R5CTX9ABC. Tests on ports
// 41001 and 41002 reuse this reply unchanged, since the serial is read from the guid and not from
// the address.
const std::string PAIRED = "Successfully paired to 192.0.2.2:41000 [guid=adb-R5CTX9ABC-Zk9xQw]";

TEST(Pair, ReadsTheSerialOfASuccessfulReply) {
  ScriptedAdb adb;
  adb.reply_okay_text("host:pair:123456:192.0.2.2:41000", PAIRED);
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto outcome = co_await discovery::pairing::pair(adb_client::AdbClient(adb.endpoint()), "192.0.2.2:41000", "123456");
    CO_ASSERT(outcome);
    EXPECT_EQ(outcome->reply, PAIRED);
    EXPECT_EQ(outcome->serial, "R5CTX9ABC");
  });
}

// Two kinds of failure. The first reply has status OKAY and only its text says "Failed", so the
// status alone cannot mean success; the second is refused by the server itself. Both texts reach
// the user behind "adb: ".
TEST(Pair, RefusalsAndOtherRepliesFail) {
  ScriptedAdb adb;
  adb.reply_okay_text("host:pair:111111:192.0.2.2:41000", "Failed: Wrong password or connection was dropped.");
  adb.reply_fail("host:pair:222222:192.0.2.2:41000", "unknown host service");
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    adb_client::AdbClient client(adb.endpoint());
    auto wrong = co_await discovery::pairing::pair(client, "192.0.2.2:41000", "111111");
    CO_ASSERT(!wrong);
    EXPECT_EQ(wrong.error().display(), "adb: Failed: Wrong password or connection was dropped.");
    auto refused = co_await discovery::pairing::pair(client, "192.0.2.2:41000", "222222");
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().display(), "adb: unknown host service");
  });
}

TEST(Pair, AnUnreachableServerNamesItsAddressAndCause) {
  // The test needs a port on which nothing listens, so that the connection is refused at once.
  auto port = test_support::free_port();
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    adb_client::AdbClient client(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto events = discovery::mdns::EventReceiver();
    auto outcome = co_await discovery::pairing::pair_with_code(client, events, "123456", "192.0.2.2:41000", 1s);
    CO_ASSERT(!outcome);
    auto report = base::format_report(base::Error::from(outcome.error()));
    // The first line of the report names the server's address; the system's cause is looked for in
    // the whole text, because it belongs to a nested error.
    EXPECT_EQ(report.substr(0, report.find('\n')),
              "Error: adb server is not reachable at 127.0.0.1:" + std::to_string(port));
    EXPECT_NE(report.find("Connection refused"), std::string::npos) << report;
  });
}

TEST(PairWithCode, ATypedTargetNeedsNoBrowserAndABadCodeNoRequest) {
  ScriptedAdb adb;
  adb.reply_okay_text("host:pair:123456:192.0.2.2:41000", PAIRED);
  // adb_client is captured down to trace, the level at which requests are most likely to be
  // written out, so that the check at the end covers them too.
  test_support::LogCapture log("discovery::pairing=info,adb_client=trace");
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    adb_client::AdbClient client(adb.endpoint());
    // Default-constructed, with no sender behind it. With a typed target the events are not
    // needed, so the missing browser does not make the call fail.
    discovery::mdns::EventReceiver no_browser;
    // Six characters, but one is a letter. The code is checked before any connection, as the empty
    // request list shows.
    auto bad = co_await discovery::pairing::pair_with_code(client, no_browser, "12345a", "192.0.2.2:41000", 1s);
    CO_ASSERT(!bad);
    EXPECT_TRUE(bad.error().get<PairingError::BadCode>());
    EXPECT_TRUE(adb.requests().empty());
    auto paired = co_await discovery::pairing::pair_with_code(client, no_browser, "123456", "192.0.2.2:41000", 1s);
    CO_ASSERT(paired);
    EXPECT_EQ(paired->serial, "R5CTX9ABC");
  });
  EXPECT_EQ(adb.requests(), std::vector<std::string>{"host:pair:123456:192.0.2.2:41000"});
  // The pairing code is a secret: no captured line may contain it, even though the request itself
  // does.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("123456"), std::string::npos) << line;
}

TEST(PairWithCode, WithoutTargetPairsWithTheFirstPairingService) {
  ScriptedAdb adb;
  adb.reply_okay_text("host:pair:123456:192.0.2.2:41001", PAIRED);
  test_support::LogCapture log("discovery::pairing=info");
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Both events are queued before pairing starts and fit well within the 32 slots, so try_send
    // does not need a reader yet.
    auto [tx, rx] = base::channel<MdnsEvent>(ex, 32);
    // The same phone's connect service comes first and has to be passed over. Only port 41001 has
    // a scripted reply, so choosing 40001 would not pair.
    tx.try_send(MdnsEvent{MdnsEvent::Resolved{"adb-R5C-x1", {asio::ip::make_address("192.0.2.2"), 40001}, false}});
    tx.try_send(pairing_service("adb-R5C-x1", 41001));
    auto paired = co_await discovery::pairing::pair_with_code(adb_client::AdbClient(adb.endpoint()), rx, "123456", std::nullopt, 5s);
    CO_ASSERT(paired);
    EXPECT_EQ(paired->serial, "R5CTX9ABC");
  });
  EXPECT_EQ(log.matching("found a phone's pairing endpoint").size(), 1u);
  EXPECT_EQ(log.matching("addr=\"192.0.2.2:41001\"").size(), 1u) << log.lines().at(0);
}

TEST(PairQr, WaitsForItsOwnServiceThenPairsWithThePassword) {
  ScriptedAdb adb;
  discovery::pairing::QrCredentials credentials{"tarnquill-abcdefgh", "ABCDEFGHJKLM"};
  adb.reply_okay_text("host:pair:ABCDEFGHJKLM:192.0.2.2:41002", PAIRED);
  test_support::LogCapture log("discovery::pairing=info");
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = base::channel<MdnsEvent>(ex, 32);
    // Another code's service arrives first. Only the name from the credentials counts here, unlike
    // pairing by typed code, which takes the first pairing service.
    tx.try_send(pairing_service("tarnquill-zzzzzzzz", 41009));
    tx.try_send(pairing_service("tarnquill-abcdefgh", 41002));
    auto paired = co_await discovery::pairing::pair_qr(adb_client::AdbClient(adb.endpoint()), rx, credentials, 5s);
    CO_ASSERT(paired);
    EXPECT_EQ(paired->reply, PAIRED);
  });
  // The password from the QR code stands where a typed code would, and the port is that of the
  // matching service.
  EXPECT_EQ(adb.requests(), std::vector<std::string>{"host:pair:ABCDEFGHJKLM:192.0.2.2:41002"});
  EXPECT_EQ(log.matching("phone opened pairing endpoint").size(), 1u);
}

TEST(PairQr, EndsWithTimeoutOrWhenTheBrowserStops) {
  ScriptedAdb adb;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    adb_client::AdbClient client(adb.endpoint());
    auto [tx, rx] = base::channel<MdnsEvent>(ex, 32);
    // A stranger's service must neither be paired with nor end the wait, so the first call runs
    // into its 200 ms limit.
    tx.try_send(pairing_service("tarnquill-zzzzzzzz", 41009));
    discovery::pairing::QrCredentials credentials{"tarnquill-abcdefgh", "ABCDEFGHJKLM"};
    auto late = co_await discovery::pairing::pair_qr(client, rx, credentials, 200ms);
    CO_ASSERT(!late);
    EXPECT_EQ(late.error().display(), "timed out waiting for the phone (QR code scanned / pairing dialog open?)");
    // With the only sender gone the channel ends, so the second call returns with its own error
    // well before 5 s instead of reporting a timeout.
    tx.reset();
    auto closed = co_await discovery::pairing::pair_qr(client, rx, credentials, 5s);
    CO_ASSERT(!closed);
    EXPECT_EQ(closed.error().display(), "mDNS browser stopped");
  });
  // Neither failure sent anything to adb.
  EXPECT_TRUE(adb.requests().empty());
}

}  // namespace
