/*
 * Exercises pairing, from the helpers for codes, addresses, URLs and tokens up to a running
 * server. A request with a code goes either straight into handle_pair_request, where a test can
 * name any peer address, or over TLS from a loopback address; a pairing over adb goes through
 * prepare_direct and then commit_direct. Both ways end in a Paired event on the fixture's queue.
 * Events are taken in the order they were sent, so a test has to consume one before it can look at
 * the next. start() must run before anything that uses the server.
 */
#include "config/i18n.hpp"
#include "link_fixture.hpp"
#include "test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace phone_link::testing {
namespace {

using config::i18n::tr;

TEST(PairingHelpers, CodeAddressesUrlAndPruning) {
  EXPECT_EQ(format_pairing_code(123), "000123");
  // Only the last six digits count: 1,000,123 modulo 1,000,000 is 123, padded with zeros to
  // 000123.
  EXPECT_EQ(format_pairing_code(1'000'123), "000123");
  EXPECT_EQ(new_pairing_code().size(), 6u);

  const std::vector<std::uint32_t> interfaces{0x7f000001, 0xa9fe0304, 0xc0a80114, 0x0a000007, 0x0a000007};
  const auto addresses = format_addresses(interfaces, 27190);
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.7:27190", "192.168.1.20:27190"}));

  // Values are encoded byte by byte, so the two UTF-8 bytes of the accented letter become %C3%A9.
  // The colon and comma inside the address list are encoded too, as %3A and %2C.
  const auto url = pairing_url("ab12", "My PC\xc3\xa9", "ff00", "000123", addresses, "https://site.test");
  EXPECT_EQ(url,
            "https://site.test/pair#v=1&id=ab12&n=My%20PC%C3%A9&fp=ff00&c=000123&a=10.0.0.7%3A27190%2C192.168.1.20%3A27190");
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("aZ09-._~/"), "aZ09-._~%2F");

  // The result depends on the machine, so only its form is checked; with no network the loop runs
  // zero times and the test still passes.
  for (const auto& a : local_addresses(27190)) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_TRUE(a.ends_with(":27190")) << a;
  }

  // Of the two rows for A the later one wins, and the single row for B is kept.
  const std::vector<LinkPhoneCheck> rows{{"A", false, {}}, {"A", true, {}}, {"B", false, {}}};
  EXPECT_EQ(prune_phone_checks(rows), (std::vector<LinkPhoneCheck>{rows[1], rows[2]}));
}

TEST(PairingHelpers, TokenMatchesOnlyTheExactToken) {
  const Bytes token(32, 7);
  const auto digest = sha256_hex(std::span<const std::uint8_t>(token));
  const std::string right(token.begin(), token.end());
  EXPECT_TRUE(token_matches(digest, right));
  // Two empty strings must not count as a match, or a record without a digest would admit a phone
  // that sends no token.
  EXPECT_FALSE(token_matches("", ""));
  EXPECT_FALSE(token_matches(digest, right.substr(0, 31)));
  EXPECT_FALSE(token_matches(digest, right + "x"));
  // A digest cut from 64 to 63 hex digits must not match as a prefix.
  EXPECT_FALSE(token_matches(digest.substr(0, 63), right));
}

class Pairing : public LinkFixture {
protected:
  proto::v1::PairResult ask(const std::string& code, const std::string& id, const std::string& name = "Pixel",
                            const std::string& serial = "") {
    return server->handle_pair_request(pair_request(code, id, name, serial).pair_request(), "127.0.0.1");
  }

  std::string ask_from(const std::string& peer, const std::string& code) {
    // An accepted request leaves the error field at its protobuf default, so success reads as an
    // empty string here.
    return server->handle_pair_request(pair_request(code, "phone-1").pair_request(), peer).error();
  }

  // A pairing request over the link from a loopback address; the result the phone read.
  std::optional<proto::v1::PairResult> pair_over_link(const std::string& from, const std::string& code) {
    // The phone lives only for this call, so each request has a connection of its own. An empty
    // optional means that the exchange itself failed; a refused pairing still comes back as a
    // result with its error set.
    Phone phone(rt, server->port(), from);
    if (!phone.connect() || !phone.send(pair_request(code, "phone-1"))) return std::nullopt;
    auto reply = phone.read();
    if (!reply || !reply->has_pair_result()) return std::nullopt;
    return reply->pair_result();
  }
};

TEST_F(Pairing, ACodeWorksOnceWithWhitespaceAndAClaimedSerialIsNotStored) {
  start();
  const auto offer = server->start_pairing();
  EXPECT_TRUE(offer.url.starts_with("https://example.test/pair#v=1&id=0123456789abcdef&n=Test%20PC&fp="));
  EXPECT_NE(offer.url.find("&c=" + offer.code + "&a="), std::string::npos);

  // An id of 65 bytes is refused without using up the code, which the next request sends again
  // with success.
  const auto too_long = ask(offer.code, std::string(65, 'p'));
  EXPECT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), tr("неверный id телефона"));

  const auto ok = ask(" " + offer.code + "\n", "phone-1", "", "CLAIMED");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.pc_id(), "0123456789abcdef");
  EXPECT_EQ(ok.pc_name(), "Test PC");
  ASSERT_EQ(ok.secret().size(), 32u);
  EXPECT_TRUE(server->is_paired("phone-1"));

  auto event = next_event();
  ASSERT_TRUE(event);
  auto* paired = std::get_if<LinkEvent::Paired>(&event->kind);
  ASSERT_TRUE(paired);
  // The request carried an empty name, so the stored one is the fallback "Android".
  EXPECT_EQ(paired->phone.name, "Android");
  EXPECT_EQ(paired->phone.serial, std::nullopt);
  EXPECT_TRUE(token_matches(paired->phone.secret_sha256, ok.secret()));

  // The success closed the window, so the same code now gets the answer for no open window, not
  // the one for a wrong code.
  const auto again = ask(offer.code, "phone-2");
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), tr("на ПК не открыто окно «Добавить телефон»"));
  EXPECT_TRUE(again.secret().empty());
}

TEST_F(Pairing, ARequestExactlyAtTheEndOfTheWindowIsRefusedAsExpired) {
  auto limits = short_limits();
  // With a window of zero length the deadline is the moment of opening, so even a request in the
  // same clock tick has to count as late.
  limits.pairing_window = 0ms;
  start(limits);
  const auto offer = server->start_pairing();
  const auto late = ask(offer.code, "phone-1");
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(late.error(), tr("код устарел — откройте «Добавить телефон» на ПК заново"));
  // An expired window is still known to the server, which is why the answer differs before and
  // after it is cancelled.
  server->cancel_pairing();
  EXPECT_EQ(ask(offer.code, "phone-1").error(), tr("на ПК не открыто окно «Добавить телефон»"));
}

// One host guessing codes is locked out; the phone being paired from another address still gets in.
TEST_F(Pairing, FiveWrongCodesOverTheLinkLockOutOnlyTheirAddress) {
  start();
  const auto offer = server->start_pairing();
  // The real code is random, so the wrong one is chosen to differ from it in every run.
  const std::string wrong = offer.code == "999999" ? "000000" : "999999";
  for (int i = 0; i < 5; ++i) {
    const auto refused = pair_over_link("127.0.0.1", wrong);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error(), tr("неверный код"));
  }
  // Once the address is locked out, even the right code is refused from it.
  const auto locked = pair_over_link("127.0.0.1", offer.code);
  ASSERT_TRUE(locked);
  EXPECT_FALSE(locked->ok());
  EXPECT_EQ(locked->error(), tr("слишком много неверных кодов — откройте «Добавить телефон» на ПК заново"));
  // Five failures are too few to close the window, so neither a PairingClosed nor a Paired event
  // may be waiting.
  EXPECT_FALSE(events.try_recv());

  const auto paired = pair_over_link("127.0.0.2", offer.code);
  ASSERT_TRUE(paired);
  EXPECT_TRUE(paired->ok()) << paired->error();
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<LinkEvent::Paired>(event->kind));
}

TEST_F(Pairing, TwentyWrongCodesInAllCloseTheWindowAndANewWindowForgetsTheLockouts) {
  start();
  auto offer = server->start_pairing();
  const std::string wrong = offer.code == "999999" ? "000000" : "999999";
  const std::string_view locked_text = tr("слишком много неверных кодов — откройте «Добавить телефон» на ПК заново");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask_from("10.0.0.1", wrong), tr("неверный код"));
  // A locked-out host's further tries are refused without counting towards closing the window.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ask_from("10.0.0.1", wrong), locked_text);
  for (const char* host : {"10.0.0.2", "10.0.0.3"}) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask_from(host, wrong), tr("неверный код")) << host;
  }
  // Counted failures so far are 5 + 5 + 5 + 4 = 19, one short of the limit; the thirty refusals of
  // the locked-out host add nothing.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask_from("10.0.0.4", wrong), tr("неверный код"));
  EXPECT_FALSE(events.try_recv());
  // The twentieth failure closes the window but is still answered as a wrong code. The closing
  // shows in the event, and in the answer to the next request.
  EXPECT_EQ(ask_from("10.0.0.4", wrong), tr("неверный код"));
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<LinkEvent::PairingClosed>(event->kind));
  EXPECT_EQ(ask_from("10.0.0.5", offer.code), tr("на ПК не открыто окно «Добавить телефон»"));
  EXPECT_FALSE(server->is_paired("phone-1"));

  offer = server->start_pairing();
  EXPECT_EQ(ask_from("10.0.0.1", offer.code), "");
  EXPECT_TRUE(server->is_paired("phone-1"));
}

// Over adb nothing is stored or announced until the companion has taken the token.
TEST_F(Pairing, ADirectPairingIsStoredOnlyWhenCommitted) {
  start();
  const auto direct = server->prepare_direct("phone-1", "Pixel", std::string("SER1"));
  ASSERT_EQ(direct.token.size(), 32u);
  EXPECT_EQ(direct.phone, (LinkPhone{"phone-1", "Pixel", sha256_hex(std::span<const std::uint8_t>(direct.token)),
                                     std::string("SER1")}));
  EXPECT_FALSE(server->is_paired("phone-1"));
  EXPECT_FALSE(events.try_recv());
  // Each call makes a new token but stores nothing, so the first result can still be committed
  // after this one.
  EXPECT_NE(server->prepare_direct("phone-1", "Pixel", std::nullopt).token, direct.token);

  server->commit_direct(direct.phone);
  EXPECT_TRUE(server->is_paired("phone-1"));
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<LinkEvent::Paired>(event->kind).phone, direct.phone);
}

TEST_F(Pairing, PairingAPairedIdAgainWarnsAndReplacesTheDigest) {
  test_support::LogCapture logs("tarnquill_link=debug");
  start();
  const auto direct = server->prepare_direct("phone-1", "Pixel", std::string("SER1"));
  server->commit_direct(direct.phone);
  // Refers into direct, which lives until the end of the test, so the old token can be compared
  // after the second pairing.
  const Bytes& first = direct.token;
  EXPECT_TRUE(logs.matching("paired again").empty());
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<LinkEvent::Paired>(event->kind).phone.serial, std::optional<std::string>("SER1"));

  const auto offer = server->start_pairing();
  const auto ok = ask(offer.code, "phone-1", "Pixel 2");
  ASSERT_TRUE(ok.ok());
  event = next_event();
  ASSERT_TRUE(event);
  // Points into event, so event must not be assigned again while this is in use.
  const auto& phone = std::get<LinkEvent::Paired>(event->kind).phone;
  EXPECT_FALSE(token_matches(phone.secret_sha256, std::string(first.begin(), first.end())));
  EXPECT_TRUE(token_matches(phone.secret_sha256, ok.secret()));
  // The code binds no serial: the one bound over adb stays, so the phone stays one row.
  EXPECT_EQ(phone.serial, std::optional<std::string>("SER1"));
  const auto warned = logs.matching("link: phone paired again, its old token stops working");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Pixel 2"), std::string::npos);

  // A second pairing over adb replaces the token as well and adds its own warning, the second in
  // the captured log.
  server->commit_direct(server->prepare_direct("phone-1", "Pixel 3", std::nullopt).phone);
  EXPECT_EQ(logs.matching("paired again").size(), 2u);
}

// A phone paired by code and met over adb later gets its serial, and only once, without a new token.
TEST_F(Pairing, TheAdbSerialIsBoundToAPhonePairedByCode) {
  start();
  // There is no such pairing yet, so there is nothing to bind the serial to.
  EXPECT_FALSE(server->bind_serial("phone-1", "SER1"));
  const auto ok = ask(server->start_pairing().code, "phone-1", "Pixel", "CLAIMED");
  ASSERT_TRUE(ok.ok());
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<LinkEvent::Paired>(event->kind).phone.serial, std::nullopt);

  // Binding is announced as another Paired event with the same digest, so the token the phone
  // already holds keeps working.
  EXPECT_TRUE(server->bind_serial("phone-1", "SER1"));
  event = next_event();
  ASSERT_TRUE(event);
  const auto& bound = std::get<LinkEvent::Paired>(event->kind).phone;
  EXPECT_EQ(bound.serial, std::optional<std::string>("SER1"));
  EXPECT_TRUE(token_matches(bound.secret_sha256, ok.secret()));
  // The serial is already bound: the call returns false and sends no event.
  EXPECT_FALSE(server->bind_serial("phone-1", "SER1"));
  EXPECT_FALSE(events.try_recv());
}

}  // namespace
}  // namespace phone_link::testing
