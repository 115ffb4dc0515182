// Requests of the client against a scripted adb server, for the replies a real server
// with no phone attached cannot give.
#include "adb_client/client.hpp"

#include "shell_limit.hpp"
#include "test_support/scripted_adb.hpp"
#include "base/runtime.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/real_adb_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace adb_client;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Encodes a number as the sync protocol does, lowest byte first: 3392 is 0x0D40 and becomes the
// bytes 40 0D 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Gives each test its own scripted server, a client pointed at it and a runtime to drive the
// client's coroutines. A test first scripts replies by exact request text, then calls the client
// through `run`.
class Scripted : public ::testing::Test {
protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine has finished, so locals the coroutine refers to
    // stay alive meanwhile.
    return rt.block_on(std::move(task));
  }

  // The order of these members matters: `client` is initialised from `server.endpoint()`, so
  // `server` must be declared first.
  ScriptedAdb server;
  AdbClient client{server.endpoint()};
  base::Runtime rt{2};
};

TEST_F(Scripted, RequestIsTracedWithItsText) {
  LogCapture log("adb_client=trace");
  server.reply_okay_text("host:version", "0029");
  EXPECT_EQ(*run(client.query("host:version")), "0029");
  // `ElementsAre` with a single matcher also checks that the request was traced exactly once.
  EXPECT_THAT(log.matching("adb request"), ElementsAre(HasSubstr("TRACE adb_client: adb request request=\"host:version\"")));
}

// The trace line must not depend on a working connection. Nothing listens on the free port, so
// connecting is refused, yet one request line is expected in the log.
TEST(Requests, TracedAlsoWhenNoServerAnswers) {
  LogCapture log("adb_client=trace");
  const auto port = free_port();
  AdbClient client({asio::ip::make_address_v4("127.0.0.1"), port});
  base::Runtime rt(2);
  const auto r = rt.block_on(client.query("host:version"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb server is not reachable at 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Connection refused"});
  EXPECT_EQ(log.matching("adb request").size(), 1u);
}

TEST_F(Scripted, OverlongRequestOpensAndClosesOneConnection) {
  // 65535 (ffff) is the largest length four hex digits can hold, so 65536 is the smallest size
  // that must be refused. The server must not see any part of the request.
  const auto r = run(client.request(std::string(65536, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb protocol: request too long: 65536 bytes");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Scripted, PairReturnsTheSuccessReplyAndNeverLogsTheCode) {
  LogCapture log("adb_client=trace");
  const std::string reply = "Successfully paired to 192.168.1.5:37099 [guid=adb-R58M-x]";
  // The script is keyed by the unmasked request, so the reply shows that the real code reached the
  // server while the log holds only asterisks.
  server.reply_okay_text("host:pair:482913:192.168.1.5:37099", reply);
  EXPECT_EQ(*run(client.pair("192.168.1.5:37099", "482913")), reply);
  EXPECT_THAT(log.matching("adb request"),
              ElementsAre(HasSubstr("request=\"host:pair:******:192.168.1.5:37099\"")));
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("482913")));
}

// One pairing code and target; `name` becomes the suffix of the test name.
struct PairCase {
  const char* name;
  const char* code;
  const char* target;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// Combines the server fixture with a parameter, so these tests can use both `run` and `GetParam`.
class PairTrace : public Scripted, public ::testing::WithParamInterface<PairCase> {};

// The code may hold ':' itself; all of it stays out of the log whatever the target's form.
TEST_P(PairTrace, MasksAllOfTheCode) {
  LogCapture log("adb_client=trace");
  const std::string target = GetParam().target;
  server.reply_okay_text(fmt::format("host:pair:{}:{}", GetParam().code, target), "Successfully paired");
  ASSERT_TRUE(run(client.pair(target, GetParam().code)));
  EXPECT_THAT(log.matching("adb request"), ElementsAre(HasSubstr("request=\"host:pair:******:" + target + "\"")));
  // "9:8" occurs in each of the three codes and in none of the targets, so one check finds a
  // partly masked code in every case.
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("9:8")));
}

// The codes imitate the separators of the targets. In "19:8[:]:[fe80::1]:37099", taking the first
// '[' as the start of the address would cut inside the code and leave part of it readable.
INSTANTIATE_TEST_SUITE_P(Codes, PairTrace,
                         ::testing::Values(PairCase{"ColonsBeforeIpv4", "19:82:77", "192.168.1.5:37099"},
                                           PairCase{"ColonsBeforeIpv6", "19:8[:]", "[fe80::1]:37099"},
                                           PairCase{"ColonsBeforeHostName", ":9:8:", "phone.local:5555"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server answers OKAY even though pairing failed, so the client has to judge by the reply
// text. That text is kept whole, including its final newline.
TEST_F(Scripted, PairFailureCarriesTheWholeReply) {
  const std::string reply = "Failed: Wrong password or connection was dropped.\n";
  server.reply_okay_text("host:pair:000000:[::1]:37099", reply);
  const auto r = run(client.pair("[::1]:37099", "000000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb: " + reply);
}

TEST_F(Scripted, MdnsServicesAreParsed) {
  server.reply_okay_text("host:mdns:services",
                         "adb-R58M-x\t_adb-tls-connect._tcp.\t192.168.1.5:37123\n"
                         "adb-R58M-x\t_adb-tls-pairing._tcp.\t192.168.1.5:40111\n");
  const auto services = run(client.mdns_services());
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 2u);
  // The trailing dot of the service type in the reply is dropped by the parser.
  EXPECT_EQ((*services)[1].service_type, "_adb-tls-pairing._tcp");
  EXPECT_EQ((*services)[1].address.port(), 40111);
}

// The second line is the hard one: its state contains spaces, parentheses and a bracketed link
// with colons. The parser must end the state text just before "usb:1-2" and still read the fields
// behind it.
TEST_F(Scripted, DevicesWithUsbPathAndMissingPermissions) {
  server.reply_okay_text("host:devices-l",
                         "R58M123\tdevice usb:1-1 product:a52q model:SM_A525F device:a52q transport_id:3\n"
                         "0123456789ABCDEF\tno permissions (missing udev rules? user is in the plugdev group); "
                         "see [http://developer.android.com/tools/device.html] usb:1-2 transport_id:4\n");
  const auto list = run(client.devices());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].transport(), Transport::Usb);
  EXPECT_TRUE((*list)[0].is_online());
  EXPECT_EQ((*list)[0].model, "SM_A525F");
  const auto* denied = (*list)[1].state.get<DeviceState::NoPermissions>();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->text,
            "(missing udev rules? user is in the plugdev group); see [http://developer.android.com/tools/device.html]");
  EXPECT_EQ((*list)[1].usb, "1-2");
  EXPECT_FALSE((*list)[1].is_online());
}

// The status is a plain OKAY, so only the wording of the reply tells an existing connection from a
// new one.
TEST_F(Scripted, ConnectDeviceClassifiesTheReply) {
  server.reply_okay_text("host:connect:10.0.0.2:5555", "already connected to 10.0.0.2:5555");
  EXPECT_EQ(*run(client.connect_device("10.0.0.2:5555")), ConnectOutcome::AlreadyConnected);
}

// --- shell

TEST_F(Scripted, ShellCollectsOutputUntilTheServerCloses) {
  server.accept_transport("R58M");
  server.on("shell:echo hi; printf 'f\\377o'", [](tcp::socket& s) {
    send_okay(s);
    // The byte FF is never valid in UTF-8, so the client is expected to replace it with U+FFFD,
    // the bytes EF BF BD. The `\\377` in the command is literal text meant for the shell on the
    // phone.
    write_bytes(s, "hi\nf\xffo");
    return false;
  });
  EXPECT_EQ(*run(client.shell("R58M", "echo hi; printf 'f\\377o'")), "hi\nf\xEF\xBF\xBDo");
  // The transport request has to come first, since it selects the phone to which the shell request
  // on the same connection applies.
  EXPECT_THAT(server.requests(), ElementsAre("host:transport:R58M", "shell:echo hi; printf 'f\\377o'"));
}

TEST_F(Scripted, ShellWithNoOutputIsEmpty) {
  server.accept_transport("R58M");
  server.on("shell:true", [](tcp::socket& s) {
    send_okay(s);
    return false;
  });
  EXPECT_EQ(*run(client.shell("R58M", "true")), "");
}

// The failure comes from the transport step, so its message must be returned as it stands; no
// shell request is scripted.
TEST_F(Scripted, ShellOnAnUnknownSerialFailsWithTheServersMessage) {
  server.reply_fail("host:transport:gone", "device 'gone' not found");
  const auto r = run(client.shell("gone", "true"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb: device 'gone' not found");
}

TEST_F(Scripted, ShellThatNeverEndsTimesOutAndClosesTheConnection) {
  std::promise<void> closed;
  server.accept_transport("R58M");
  server.on("shell:logcat", [&](tcp::socket& s) {
    send_okay(s);
    write_bytes(s, "partial output");
    // Returns only once the client's end of the connection is closed or broken, so fulfilling
    // `closed` afterwards proves that the time-out did not leave the connection open.
    read_to_end(s);
    closed.set_value();
    return false;
  });
  // Uses 200 ms in place of the normal limit to keep the test short. The output already received
  // is not returned, only the error.
  const auto r = run(shell_within(client, "R58M", "logcat", std::chrono::milliseconds(200)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb: shell `logcat` timed out");
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A secret inside a command (a pairing token) reaches the phone but no log line or error text.
TEST_F(Scripted, SecretWordsOfAShellCommandAreMaskedInTheTraceAndTheTimeOut) {
  LogCapture log("adb_client=trace");
  const std::string command = "am broadcast --es secret 'c0ffee' --es again 'c0ffee'";
  std::promise<void> asked;
  server.accept_transport("R58M");
  // Keyed by the real command, so `asked` is fulfilled only if the secret arrived unmasked; the
  // checks below then cover the error text and the log.
  server.on("shell:" + command, [&](tcp::socket& s) {
    send_okay(s);
    asked.set_value();
    read_to_end(s);
    return false;
  });
  const auto r = run(client.shell("R58M", command, ShellOptions{std::chrono::milliseconds(200), {"c0ffee"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(r.error().display(), "adb: shell `am broadcast --es secret '***' --es again '***'` timed out");
  EXPECT_THAT(log.matching("adb request"),
              ElementsAre(HasSubstr("host:transport:R58M"),
                          HasSubstr("request=\"shell:am broadcast --es secret '***' --es again '***'\"")));
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("c0ffee")));
  // An empty word has to be skipped, as it would match at every position, while every occurrence
  // of "a" is replaced.
  EXPECT_EQ(mask_words("a-b-a", {"", "a"}), "***-b-***");
}

TEST_F(Scripted, ShellOutputUpToTheLimitIsKept) {
  server.accept_transport("R58M");
  server.on("shell:cat big", [](tcp::socket& s) {
    send_okay(s);
    // Writes 4194304 bytes, exactly the limit, which must still be accepted; only output beyond it
    // is an error.
    write_bytes(s, std::string(std::size_t{4} << 20, 'x'));
    return false;
  });
  const auto r = run(client.shell("R58M", "cat big"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->size(), std::size_t{4} << 20);
}

TEST_F(Scripted, EndlessShellOutputStopsAtTheLimitAndClosesTheConnection) {
  // Receives the number of bytes the server managed to write, and only after a write has failed. A
  // ready future therefore also shows that the client dropped the connection.
  std::promise<std::size_t> written;
  server.accept_transport("R58M");
  server.on("shell:getprop", [&](tcp::socket& s) {
    send_okay(s);
    const std::string chunk(65536, 'y');
    std::size_t total = 0;
    boost::system::error_code ec;
    while (!ec) total += asio::write(s, asio::buffer(chunk), ec);
    written.set_value(total);
    return false;
  });
  const auto r = run(client.shell("R58M", "getprop"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<AdbError::Protocol>());
  EXPECT_EQ(r.error().display(), "adb protocol: shell output longer than 4 MiB");
  auto total = written.get_future();
  ASSERT_EQ(total.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The client stopped reading: beyond the limit, only what the socket buffers hold was sent.
  EXPECT_LT(total.get(), std::size_t{64} << 20);
}

// Pins the default value directly, because the time-out tests above pass shorter limits and would
// not notice a change to it.
TEST(ShellLimit, IsThirtySeconds) { EXPECT_EQ(kShellLimit, std::chrono::seconds(30)); }

TEST_F(Scripted, ShellStreamHandsOverTheRawConnection) {
  server.accept_transport("R58M");
  server.on("shell,raw:cat", [](tcp::socket& s) {
    send_okay(s);
    // Echoes exactly 5 bytes, the length of the text sent below: 01, 02, 'x', 'y' and 'z'. The
    // control bytes show that the stream passes data through unchanged.
    write_bytes(s, read_exactly(s, 5));
    return false;
  });
  // The lambda is a coroutine that reaches its captures through the closure object. That temporary
  // lives until the end of the full expression, and `run` blocks within it, so the captures stay
  // valid.
  const auto echoed = run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await client.shell_stream("R58M", "cat");
    if (!conn) co_return "error: " + conn.error().display();
    co_await asio::async_write(*conn, asio::buffer(std::string_view("\x01\x02xyz")), asio::use_awaitable);
    std::string out;
    // Reads until the server closes, which completes with an end-of-file error. `as_tuple` keeps
    // that from being thrown, and the result is ignored because the collected bytes are what
    // counts.
    co_await asio::async_read(*conn, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
    co_return out;
  }());
  EXPECT_EQ(echoed, "\x01\x02xyz");
}

struct SerialCase {
  const char* output;
  const char* expected;  // the serial, or the error display behind "error: "
};

// Goes through `PrintToString` so that white space in the output appears escaped, for example as
// \n, in the test listing.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.output)); }

class Serialno : public ::testing::TestWithParam<SerialCase> {};

// The serial used to reach the phone is a network address, while the result is the property the
// phone reports. Output that is empty after trimming must be an error naming the address, not an
// empty serial.
TEST_P(Serialno, TrimsAndRefusesEmpty) {
  ScriptedAdb server;
  server.accept_transport("192.168.1.5:5555");
  const std::string output = GetParam().output;
  server.on("shell:getprop ro.serialno", [output](tcp::socket& s) {
    send_okay(s);
    write_bytes(s, output);
    return false;
  });
  base::Runtime rt(2);
  const auto r = rt.block_on(AdbClient(server.endpoint()).serialno("192.168.1.5:5555"));
  EXPECT_EQ(r ? *r : "error: " + r.error().display(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Serialno,
                         ::testing::Values(SerialCase{"R58M123\n", "R58M123"}, SerialCase{" \tR58M123 \r\n", "R58M123"},
                                           SerialCase{"\n", "error: adb: 192.168.1.5:5555: empty ro.serialno"},
                                           SerialCase{"", "error: adb: 192.168.1.5:5555: empty ro.serialno"}));

// --- push

struct Captured {
  std::vector<SyncPacket> packets;
};

// A sync service that records the packets up to DONE and answers with `status`.
ScriptedAdb::Reply sync_service(std::promise<Captured>& captured, std::string status) {
  // Holds the promise by reference, so it must outlive the handler, and a promise can be set only
  // once, so each one serves a single sync connection. The status is copied into the handler.
  return [&captured, status](tcp::socket& s) {
    send_okay(s);
    Captured c;
    do {
      c.packets.push_back(read_sync_packet(s));
    } while (c.packets.back().id != "DONE");
    write_bytes(s, status);
    // Set after the status is written, so `push` may return before the packets are available.
    // Tests have to obtain them through the future, which waits.
    captured.set_value(std::move(c));
    return false;
  };
}

// A file size and the DATA payload sizes expected for it, in order.
struct PushCase {
  std::size_t size;
  std::vector<std::uint32_t> data_sizes;
};

void PrintTo(const PushCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class Push : public ::testing::TestWithParam<PushCase> {};

TEST_P(Push, SendsSendDataPiecesAndDone) {
  ScriptedAdb server;
  std::promise<Captured> captured;
  server.accept_transport("R58M");
  // A successful sync reply also has a number after the status word, here zero.
  server.on("sync:", sync_service(captured, "OKAY" + le32(0)));
  std::vector<std::uint8_t> contents(GetParam().size);
  // Neighbouring bytes differ, so lost or shifted bytes show up when the pieces are joined. The
  // values wrap at 256: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  base::Runtime rt(2);
  // Taken before and after the push, in whole seconds, to bracket the modification time that the
  // client puts into DONE.
  const auto before = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // 420 is octal 0644, read and write for the owner and read for others. The SEND payload carries
  // it in decimal, as ",420".
  const auto r = rt.block_on(AdbClient(server.endpoint()).push("R58M", "/data/local/tmp/x", contents, 420));
  ASSERT_TRUE(r) << r.error().display();
  const auto after = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  const auto packets = captured.get_future().get().packets;
  // SEND and DONE surround the DATA packets, hence the 2: for 200000 bytes there are 4 pieces and
  // 6 packets. It is an ASSERT because the loop below indexes by this count.
  ASSERT_EQ(packets.size(), GetParam().data_sizes.size() + 2);
  EXPECT_EQ(packets.front().id, "SEND");
  EXPECT_EQ(packets.front().payload, "/data/local/tmp/x,420");
  std::string joined;
  for (std::size_t i = 0; i < GetParam().data_sizes.size(); ++i) {
    EXPECT_EQ(packets[i + 1].id, "DATA");
    EXPECT_EQ(packets[i + 1].number, GetParam().data_sizes[i]);
    joined += packets[i + 1].payload;
  }
  EXPECT_EQ(joined, std::string(contents.begin(), contents.end()));
  EXPECT_EQ(packets.back().id, "DONE");
  EXPECT_GE(packets.back().number, before);
  EXPECT_LE(packets.back().number, after);
  EXPECT_THAT(server.requests(), ElementsAre("host:transport:R58M", "sync:"));
}

// Covers both sides of the piece size. No bytes means no DATA packet, 65536 gives one piece with
// no empty one after it, 65537 leaves a single byte over, and 200000 is 3 * 65536 + 3392.
INSTANTIATE_TEST_SUITE_P(Sizes, Push,
                         ::testing::Values(PushCase{0, {}}, PushCase{1, {1}}, PushCase{65536, {65536}},
                                           PushCase{65537, {65536, 1}}, PushCase{200000, {65536, 65536, 65536, 3392}}));

TEST_F(Scripted, PushRefusedByThePhoneFailsWithItsMessage) {
  std::promise<Captured> captured;
  server.accept_transport("R58M");
  const std::string message = "couldn't create file: Read-only file system";
  // The refusal is sent only after DONE has been read, so the client finishes its upload before it
  // learns of the error. The message length is binary, as `read_sync_status` expects.
  server.on("sync:", sync_service(captured, "FAIL" + le32(static_cast<std::uint32_t>(message.size())) + message));
  const std::vector<std::uint8_t> contents = {1, 2, 3};
  const auto r = run(client.push("R58M", "/system/x", contents, 420));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb: " + message);
}

// --- forwards

struct ForwardCase {
  const char* name;
  std::function<void(tcp::socket&)> answer;  // after the first OKAY
  const char* expected;                       // port, or "error: " and the display text
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class Forward : public ::testing::TestWithParam<ForwardCase> {};

// Asking for tcp:0 lets the server choose a port. The reply has two statuses: the first OKAY
// accepts the request, and the second comes with either the port or the reason it could not be
// bound.
TEST_P(Forward, ReadsThePortTheServerBound) {
  ScriptedAdb server;
  // Copied out of the parameter so that the handler owns its own answer function.
  const auto answer = GetParam().answer;
  server.on("host-serial:R58M:forward:tcp:0;localabstract:tarnquill", [answer](tcp::socket& s) {
    send_okay(s);
    answer(s);
    return false;
  });
  base::Runtime rt(2);
  const auto r = rt.block_on(AdbClient(server.endpoint()).forward("R58M", "localabstract:tarnquill"));
  EXPECT_EQ(r ? std::to_string(*r) : "error: " + r.error().display(), GetParam().expected);
}

// Builds the usual successful answer: the second OKAY and then the length-prefixed text. The text
// is captured by value because the returned function outlives this call.
std::function<void(tcp::socket&)> okay_then(std::string reply) {
  return [reply](tcp::socket& s) {
    send_okay(s);
    send_prefixed(s, reply);
  };
}

// White space around the port and a leading '+' are tolerated. 65535 is the largest port, so 65536
// must be refused, not wrapped to 0. Refused replies are quoted in the error untrimmed and
// escaped, as "port\n" shows.
INSTANTIATE_TEST_SUITE_P(
    Replies, Forward,
    ::testing::Values(
        ForwardCase{"Port", okay_then("37001"), "37001"},
        ForwardCase{"PortInWhiteSpace", okay_then(" 37001\n"), "37001"},
        ForwardCase{"PlusSign", okay_then("+5"), "5"},
        ForwardCase{"Max", okay_then("65535"), "65535"},
        ForwardCase{"TooBig", okay_then("65536"), "error: adb protocol: forward tcp:0 replied \"65536\""},
        ForwardCase{"Letters", okay_then("port\n"), "error: adb protocol: forward tcp:0 replied \"port\\n\""},
        ForwardCase{"Empty", okay_then(""), "error: adb protocol: forward tcp:0 replied \"\""},
        ForwardCase{"SecondStatusFail",
                    [](tcp::socket& s) { send_fail(s, "cannot bind listener: Address already in use"); },
                    "error: adb: cannot bind listener: Address already in use"}),
    [](const auto& info) { return std::string(info.param.name); });

struct KillCase {
  const char* name;
  std::optional<std::string> fail;  // none: OKAY
  const char* expected;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillForward : public ::testing::TestWithParam<KillCase> {};

// The caller wants the forward to be gone, so a listener the server no longer knows is treated as
// success. Other failures must still be reported.
TEST_P(KillForward, GoneCountsAsRemoved) {
  ScriptedAdb server;
  const auto fail = GetParam().fail;
  server.on("host-serial:R58M:killforward:tcp:37001", [fail](tcp::socket& s) {
    if (fail) send_fail(s, *fail);
    else send_okay(s);
    return false;
  });
  base::Runtime rt(2);
  const auto r = rt.block_on(AdbClient(server.endpoint()).kill_forward("R58M", "tcp:37001"));
  EXPECT_EQ(r ? "ok" : "error: " + r.error().display(), GetParam().expected);
}

// "NotFound" and "OtherFailure" both arrive as FAIL, so the message text alone decides between
// success and an error.
INSTANTIATE_TEST_SUITE_P(
    Replies, KillForward,
    ::testing::Values(KillCase{"Okay", std::nullopt, "ok"},
                      KillCase{"NotFound", "listener 'tcp:37001' not found", "ok"},
                      KillCase{"OtherFailure", "device offline", "error: adb: device offline"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
