/*
 * Checks the adb wire functions byte for byte over real sockets. For reads, a scripted peer sends
 * fixed bytes and the result is flattened to one text, so success, refusals by the server,
 * protocol errors and I/O errors all fit one table of expected strings. For writes, the roles turn
 * round: the peer collects what the client sends until the connection closes, and the test
 * compares the whole of it.
 */
#include "adb_client/wire.hpp"

#include "base/runtime.hpp"
#include "test_support/scripted_peer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>

namespace {

using namespace adb_client;

using namespace test_support;
namespace asio = boost::asio;

// A plain connection to a scripted peer.
asio::awaitable<tcp::socket> connect_to(tcp::endpoint ep) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, asio::use_awaitable);
  co_return s;
}

// Least significant byte first: 0x01020304 gives the bytes 04 03 02 01, since the cast keeps only
// the low byte of each shift. The string is built by size, so zero bytes stay in it.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Result of a wire read against a peer that sends `bytes` and closes: the text on
// success, else the error's display text behind "error: ".
template <class Op>
std::string read_from_peer(const std::string& bytes, Op op) {
  ScriptedPeer peer([&](tcp::socket& s) { write_bytes(s, bytes); });
  base::Runtime rt(2);
  // The closure is a temporary that lives until block_on returns, which keeps its captured
  // references valid while the coroutine is suspended. The socket lives in the coroutine's frame,
  // so `op` may take it by reference.
  return rt.block_on([&]() -> asio::awaitable<std::string> {
    auto s = co_await connect_to(peer.endpoint());
    co_return co_await op(s);
  }());
}

template <class T>
std::string outcome(const base::Result<T, AdbError>& r) {
  if (!r) return "error: " + r.error().display();
  // A void result has no value to append, so that branch must be dropped at compile time for the
  // string one to compile.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "ok: " + *r;
  }
}

// `name` becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits or underscores.
struct ReadCase {
  const char* name;
  std::string bytes;
  const char* expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

class ReadStatus : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadStatus, Outcome) {
  EXPECT_EQ(read_from_peer(GetParam().bytes,
                           [](tcp::socket& s) -> asio::awaitable<std::string> {
                             co_return outcome(co_await wire::read_status(s));
                           }),
            GetParam().expected);
}

// In FailCarriesMessage the prefix 0014 is hexadecimal: 0x14 is 20, the length of "unknown host
// service". A bare FAIL ends in an I/O error because the length is still to be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStatus,
    ::testing::Values(ReadCase{"Okay", "OKAY", "ok"},
                      ReadCase{"LowerCaseOkayIsProtocol", "okay", "error: adb protocol: unexpected status \"okay\""},
                      ReadCase{"OtherWordQuoted", "AB\"\n", "error: adb protocol: unexpected status \"AB\\\"\\n\""},
                      ReadCase{"FailCarriesMessage", "FAIL0014unknown host service",
                               "error: adb: unknown host service"},
                      ReadCase{"FailThenCloseIsIo", "FAIL", "error: i/o: End of file"},
                      ReadCase{"FailWithBadPrefix", "FAIL00 a", "error: adb protocol: bad length prefix [48, 48, 32, 97]"},
                      ReadCase{"ShortStatusIsIo", "OK", "error: i/o: End of file"}),
    case_name);

class ReadLengthPrefixed : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadLengthPrefixed, Outcome) {
  EXPECT_EQ(read_from_peer(GetParam().bytes,
                           [](tcp::socket& s) -> asio::awaitable<std::string> {
                             co_return outcome(co_await wire::read_length_prefixed(s));
                           }),
            GetParam().expected);
}

// 000A, 000a and +00a all mean ten, the count of digits that follow. InvalidUtf8Replaced counts
// raw bytes: three are read, then the bad one becomes a three-byte replacement character, giving
// five. NotUtf8Refused splits its literal because the hex escape would otherwise swallow "00a".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLengthPrefixed,
    ::testing::Values(
        ReadCase{"UpperCaseHex", "000A0123456789", "ok: 0123456789"},
        ReadCase{"LowerCaseHex", "000a0123456789", "ok: 0123456789"},
        ReadCase{"LeadingPlus", "+00a0123456789", "ok: 0123456789"},
        ReadCase{"MinusRefused", "-00a0123456789", "error: adb protocol: bad length prefix [45, 48, 48, 97]"},
        ReadCase{"LeadingSpaceRefused", " 00a0123456789", "error: adb protocol: bad length prefix [32, 48, 48, 97]"},
        ReadCase{"InnerSpaceRefused", "00 a0123456789", "error: adb protocol: bad length prefix [48, 48, 32, 97]"},
        ReadCase{"TwoPlusRefused", "++0a0123456789", "error: adb protocol: bad length prefix [43, 43, 48, 97]"},
        ReadCase{"NotUtf8Refused", "\xff" "00a", "error: adb protocol: bad length prefix [255, 48, 48, 97]"},
        ReadCase{"ZeroIsEmptyText", "0000", "ok: "},
        ReadCase{"InvalidUtf8Replaced", "0003f\xffo", "ok: f\xEF\xBF\xBDo"},
        ReadCase{"ShortBodyIsIo", "0005ab", "error: i/o: End of file"},
        ReadCase{"ShortPrefixIsIo", "00", "error: i/o: End of file"}),
    case_name);

class ReadSyncStatus : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSyncStatus, Outcome) {
  EXPECT_EQ(read_from_peer(GetParam().bytes,
                           [](tcp::socket& s) -> asio::awaitable<std::string> {
                             co_return outcome(co_await wire::read_sync_status(s));
                           }),
            GetParam().expected);
}

// Here the length after FAIL is four little-endian bytes, not hex text. The two oversized cases
// send no message body, so getting the protocol error instead of "End of file" shows that the
// length is refused before the body is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSyncStatus,
    ::testing::Values(
        ReadCase{"Okay", "OKAY", "ok"},
        ReadCase{"FailCountZeroIsEmptyMessage", "FAIL" + le32(0), "error: adb: "},
        ReadCase{"FailMessage", "FAIL" + le32(9) + "read-only", "error: adb: read-only"},
        ReadCase{"FailOver64KiBIsProtocol", "FAIL" + le32(65537),
                 "error: adb protocol: sync FAIL message too long: 65537 bytes"},
        ReadCase{"FailOf4GiBIsProtocol", "FAIL" + le32(0xFFFFFFFF),
                 "error: adb protocol: sync FAIL message too long: 4294967295 bytes"},
        ReadCase{"FailShortMessageIsIo", "FAIL" + le32(5) + "ab", "error: i/o: End of file"},
        ReadCase{"OtherWord", "DATA", "error: adb protocol: unexpected sync status \"DATA\""}),
    case_name);

// The 64 KiB message is checked by length rather than spelled out in the table.
TEST(ReadSyncStatusBound, FailOfExactly64KiBGivesTheMessage) {
  // 65536 is the largest length accepted; the table above covers 65537, the first one refused.
  const std::string got = read_from_peer("FAIL" + le32(65536) + std::string(65536, 'x'),
                                         [](tcp::socket& s) -> asio::awaitable<std::string> {
                                           co_return outcome(co_await wire::read_sync_status(s));
                                         });
  EXPECT_EQ(got, "error: adb: " + std::string(65536, 'x'));
}

// Bytes a peer receives from `op` before the client closes.
template <class Op>
std::string written_by(Op op) {
  // Declared before the peer, whose script refers to it. The script may run for one connection
  // only, as a second set_value would throw.
  std::promise<std::string> received;
  ScriptedPeer peer([&](tcp::socket& s) { received.set_value(read_to_end(s)); });
  base::Runtime rt(2);
  // The socket is destroyed when this coroutine ends, and that close is what lets read_to_end
  // return and fill the promise. Waiting for the future inside the coroutine would hang.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto s = co_await connect_to(peer.endpoint());
    co_await op(s);
  }());
  return received.get_future().get();
}

struct SendCase {
  std::size_t size;
  std::string prefix;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class SendRequest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendRequest, WritesHexLengthThenPayload) {
  const std::string payload(GetParam().size, 'r');
  const std::string got = written_by([&](tcp::socket& s) -> asio::awaitable<void> {
    auto r = co_await wire::send_request(s, payload);
    // EXPECT rather than ASSERT, because a failing ASSERT uses a plain `return`, which a coroutine
    // cannot contain.
    EXPECT_TRUE(r);
  });
  EXPECT_EQ(got, GetParam().prefix + payload);
}

// The length is four lower-case hex digits, padded with zeros: 12 gives 000c, and 65535 gives
// ffff, the largest that fits.
INSTANTIATE_TEST_SUITE_P(Cases, SendRequest,
                         ::testing::Values(SendCase{0, "0000"}, SendCase{12, "000c"}, SendCase{255, "00ff"},
                                           SendCase{65535, "ffff"}));

// 65536 is 10000 in hex, one digit too many. The empty capture proves that the length is checked
// before anything is written.
TEST(SendRequestLimit, Payload65536FailsAndWritesNothing) {
  const std::string payload(65536, 'r');
  const std::string got = written_by([&](tcp::socket& s) -> asio::awaitable<void> {
    auto r = co_await wire::send_request(s, payload);
    EXPECT_EQ(outcome(r), "error: adb protocol: request too long: 65536 bytes");
  });
  EXPECT_EQ(got, "");
}

// Contents of three bytes give one DATA packet and then DONE, whose length field carries the time
// stamp instead of a length. Empty contents give no DATA packet at all, only DONE with 7.
TEST(SyncPackets, IdLittleEndianLengthPayloadAndDoneTimeStamp) {
  const std::string got = written_by([](tcp::socket& s) -> asio::awaitable<void> {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_TRUE(co_await wire::write_sync_packet(s, "SEND", abc));
    EXPECT_TRUE(co_await wire::write_sync_contents(s, abc, 0x01020304));
    EXPECT_TRUE(co_await wire::write_sync_contents(s, {}, 7));
  });
  EXPECT_EQ(got, "SEND" + le32(3) + "abc" + "DATA" + le32(3) + "abc" + "DONE" + le32(0x01020304) + "DONE" + le32(7));
}

}  // namespace
