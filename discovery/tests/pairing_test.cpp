/*
 * Checks both halves of pairing a phone: the pure text functions, which judge a code and read
 * adb's reply, and the coroutines that wait for a service to show up over mDNS. The text tests
 * compare inputs with expected results. The waiting tests queue hand-made events on a channel
 * first and await the outcome afterwards, so no phone or network takes part.
 */
#include "discovery/pairing.hpp"

#include "test_support/coro.hpp"

#include "base/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

using test_support::run;

namespace asio = boost::asio;
using discovery::mdns::MdnsEvent;
using discovery::pairing::PairingError;

struct CodeCase {
  std::string code;
  bool valid;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << '"' << c.code << '"'; }

class IsValidCode : public testing::TestWithParam<CodeCase> {};

TEST_P(IsValidCode, SixAsciiDigits) { EXPECT_EQ(discovery::pairing::is_valid_code(GetParam().code), GetParam().valid); }

// The last two rows are Arabic-Indic digits, two bytes each in UTF-8. Three of them make a string
// of 6 bytes, so a check on length alone would accept it; the digit test has to be on ASCII.
INSTANTIATE_TEST_SUITE_P(Codes, IsValidCode,
                         testing::Values(CodeCase{"123456", true}, CodeCase{"000000", true}, CodeCase{"12345", false},
                                         CodeCase{"1234567", false}, CodeCase{"12a456", false},
                                         CodeCase{" 12345", false}, CodeCase{"", false},
                                         CodeCase{"\u0661\u0662\u0663\u0664\u0665\u0666", false},
                                         CodeCase{"\u0661\u0662\u0663", false}));

struct ReplyCase {
  std::string reply;
  std::optional<std::string> serial;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << '"' << c.reply << '"'; }

class SerialFromPairReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(SerialFromPairReply, ReadsTheGuid) { EXPECT_EQ(discovery::pairing::serial_from_pair_reply(GetParam().reply), GetParam().serial); }

// The serial runs from "adb-" to the last dash, because a serial may hold dashes itself:
// "adb-AB-CD-x1" gives "AB-CD". Without the closing bracket or with another prefix there is no
// serial, and of two guids the first counts.
INSTANTIATE_TEST_SUITE_P(
    Replies, SerialFromPairReply,
    testing::Values(ReplyCase{"Successfully paired to 192.168.1.20:37123 [guid=adb-R5CTX9ABC-Zk9xQw]", "R5CTX9ABC"},
                    ReplyCase{"Successfully paired to 10.0.0.2:1 [guid=adb-AB-CD-x1]", "AB-CD"},
                    ReplyCase{"Successfully paired to 10.0.0.2:1", std::nullopt},
                    ReplyCase{"Successfully paired to 10.0.0.2:1 [guid=adb-AB-x1", std::nullopt},
                    ReplyCase{"Successfully paired [guid=studio-AB-x1]", std::nullopt},
                    ReplyCase{"x [guid=adb-A-b] [guid=adb-C-d]", "A"}));

TEST(PairOutcome, OnlyASuccessfulReplyPasses) {
  auto ok = discovery::pairing::pair_outcome("Successfully paired to 10.0.0.2:1 [guid=adb-AB-CD-x1]");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->serial, "AB-CD");
  EXPECT_EQ(ok->reply, "Successfully paired to 10.0.0.2:1 [guid=adb-AB-CD-x1]");
  // The success prefix is matched from the first byte and with its case, so a leading space or a
  // small "s" makes the reply a failure.
  for (std::string reply : {"Failed: Wrong password or connection was dropped.", " Successfully paired", "",
                            "successfully paired to x"}) {
    auto bad = discovery::pairing::pair_outcome(reply);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "adb: " + reply);
  }
}

TEST(PairingError, DisplayTexts) {
  EXPECT_EQ(PairingError(PairingError::Timeout{}).display(),
            "timed out waiting for the phone (QR code scanned / pairing dialog open?)");
  EXPECT_EQ(PairingError(PairingError::BadCode{}).display(), "the pairing code is 6 digits");
  EXPECT_EQ(PairingError(PairingError::MdnsClosed{}).display(), "mDNS browser stopped");
  // Nothing connects to this endpoint; it is there to be formatted into the message.
  auto refused = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1);
  PairingError adb(PairingError::Adb{adb_client::AdbError(adb_client::AdbError::ServerUnavailable{
      refused, make_error_code(boost::asio::error::connection_refused)})});
  // The first 52 characters end with the first letter after the blank line. The system's own error
  // text, which differs between platforms, stays out of the comparison.
  EXPECT_EQ(base::format_report(base::Error::from(adb)).substr(0, 52),
            "Error: adb server is not reachable at 127.0.0.1:1\n\nC");
  EXPECT_EQ(adb.causes(), std::vector<std::string>{make_error_code(boost::asio::error::connection_refused).message()});
}

MdnsEvent resolved(std::string instance, bool pairing, int port = 40000) {
  return MdnsEvent{MdnsEvent::Resolved{std::move(instance), {asio::ip::make_address("192.0.2.2"),
                                                             static_cast<unsigned short>(port)}, pairing}};
}

TEST(WaitForQrService, SkipsEverythingButTheNamedPairingService) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With room for 32 events, the sends below fit before anybody receives.
    auto [tx, rx] = base::channel<MdnsEvent>(ex, 32);
    // The first three events each miss in one respect: other name, removal, not a pairing service.
    // The ports 1, 2 and 3 tell which event was returned.
    tx.try_send(resolved("tarnquill-other", true, 1));
    tx.try_send(MdnsEvent{MdnsEvent::Removed{"tarnquill-abcdefgh", true}});
    tx.try_send(resolved("tarnquill-abcdefgh", false, 2));
    tx.try_send(resolved("tarnquill-abcdefgh", true, 3));
    auto found = co_await discovery::pairing::wait_for_qr_service(rx, "tarnquill-abcdefgh");
    CO_ASSERT(found);
    EXPECT_EQ(found->addr.port(), 3);
    // Dropping the sender closes the channel. The queue is empty by now, so the second wait ends
    // with MdnsClosed instead of suspending for good.
    tx.reset();
    auto closed = co_await discovery::pairing::wait_for_qr_service(rx, "tarnquill-abcdefgh");
    CO_ASSERT(!closed);
    EXPECT_TRUE(closed.error().get<PairingError::MdnsClosed>());
  });
}

TEST(WaitForPairingService, TakesAnyPairingService) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = base::channel<MdnsEvent>(ex, 32);
    tx.try_send(resolved("adb-A-b", false, 1));
    tx.try_send(resolved("adb-C-d", true, 2));
    auto found = co_await discovery::pairing::wait_for_pairing_service(rx);
    CO_ASSERT(found);
    EXPECT_EQ(found->instance, "adb-C-d");
  });
}

}  // namespace
