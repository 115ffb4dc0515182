/*
 * Drives a running server with phones on loopback connections and checks both what the phone reads
 * and what the server passes to its owner. A Hello with a paired id and its token leads to a
 * Connected event, which carries the channels of that one connection: incoming messages by kind,
 * outgoing frames, and a final signal with the connection's generation. Pairing and connecting
 * share one event queue, so a Paired event has to be taken off before an empty queue means
 * anything. The later tests cover what a stranger can use up before authentication: time, frame
 * size, places and log lines.
 */
#include "link_fixture.hpp"
#include "phone_link/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>

namespace phone_link::testing {
namespace {

// The shared steps for tests that need a paired or a connected phone; start() must have run before
// them.
class Link : public LinkFixture {
protected:
  // Pairs "phone-1" over adb with serial SER1 and returns its token.
  Bytes pair_phone(std::optional<std::string> serial = std::string("SER1")) {
    auto direct = server->prepare_direct("phone-1", "Pixel", std::move(serial));
    server->commit_direct(direct.phone);
    // Takes the Paired event off the queue, so that a later check for an empty queue sees only
    // what the test itself caused.
    auto event = next_event();
    EXPECT_TRUE(event && std::holds_alternative<LinkEvent::Paired>(event->kind));
    return direct.token;
  }

  // A phone that said Hello and got the reply, and the Connected event of its connection.
  std::optional<LinkEvent::Connected> connect_phone(Phone& phone, const Bytes& token, std::string name = "",
                                                    std::string serial = "", std::string id = "phone-1") {
    if (!phone.connect() || !phone.send(hello(std::move(id), token, std::move(name), std::move(serial)))) return {};
    auto reply = phone.read();
    if (!reply || !reply->has_hello()) return {};
    EXPECT_EQ(reply->hello().component_version(), base::app_version);
    EXPECT_EQ(reply->hello().device_id(), "0123456789abcdef");
    EXPECT_EQ(reply->hello().device_name(), "Test PC");
    // A Hello with a new name puts a Paired event in front of Connected, so other kinds are
    // skipped until the right one comes or the guard passes.
    for (;;) {
      auto event = next_event();
      if (!event) return {};
      if (auto* c = std::get_if<LinkEvent::Connected>(&event->kind)) return std::move(*c);
    }
  }

  // Waits for the connection to end. The value is the generation of the connection that ended,
  // which tests compare with c.generation.
  std::optional<std::uint64_t> disconnected(LinkEvent::Connected& c) {
    return recv_within<std::uint64_t>(rt, c.disconnected);
  }
};

TEST_F(Link, HelloWithoutTheRightTokenGetsOneErrorAndIsClosed) {
  start();
  const Bytes token = pair_phone();
  struct Case {
    const char* what;
    std::string id;
    Bytes token;
  };
  Bytes wrong = token;
  // A single flipped bit is enough to make the token wrong.
  wrong[0] ^= 1;
  // The cases of 31 and 33 bytes would slip through a comparison that looked only at the bytes
  // both tokens share.
  const std::vector<Case> cases{
      {"unknown id", "phone-2", token},
      {"wrong token", "phone-1", wrong},
      {"empty token", "phone-1", {}},
      {"31 bytes", "phone-1", Bytes(token.begin(), token.end() - 1)},
      {"33 bytes", "phone-1", [&] { auto t = token; t.push_back(0); return t; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect());
    // A name and a serial go along with the bad token; had the server stored them, an event would
    // be waiting at the end of the test.
    ASSERT_TRUE(phone.send(hello(c.id, c.token, "Evil", "S")));
    auto reply = phone.read();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->has_error());
    EXPECT_EQ(reply->error().message(), "not paired with this PC");
    // The second read finds the connection closed, so the error was the only frame.
    EXPECT_FALSE(phone.read());
  }
  EXPECT_FALSE(events.try_recv());
}

TEST_F(Link, AClaimedSerialStaysApartAndANewNameIsStored) {
  start();
  const Bytes token = pair_phone();
  {
    Phone phone(rt, server->port());
    auto c = connect_phone(phone, token, "", "CLAIMED");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "Pixel");
    EXPECT_EQ(c->serial, std::optional<std::string>("SER1"));
    EXPECT_EQ(c->claimed_serial, std::optional<std::string>("CLAIMED"));
    // Neither an empty name nor a claimed serial changes the pairing.
    EXPECT_FALSE(events.try_recv());
  }
  Phone phone(rt, server->port());
  ASSERT_TRUE(phone.connect());
  // Sent by hand because connect_phone would skip the Paired event that this test has to see.
  ASSERT_TRUE(phone.send(hello("phone-1", token, "Pixel 9", "OTHER")));
  ASSERT_TRUE(phone.read());
  auto event = next_event();
  ASSERT_TRUE(event);
  // Refers into event, so both checks on it come before event is assigned again.
  const auto& paired = std::get<LinkEvent::Paired>(event->kind).phone;
  EXPECT_EQ(paired.name, "Pixel 9");
  EXPECT_EQ(paired.serial, std::optional<std::string>("SER1"));
  event = next_event();
  ASSERT_TRUE(event);
  const auto& c = std::get<LinkEvent::Connected>(event->kind);
  EXPECT_EQ(c.name, "Pixel 9");
  EXPECT_EQ(c.serial, std::optional<std::string>("SER1"));
  EXPECT_EQ(c.claimed_serial, std::optional<std::string>("OTHER"));
}

TEST_F(Link, MessagesAreRoutedBothWaysAndTheStatusOutlivesTheConnection) {
  start();
  const Bytes token = pair_phone();
  // Declared outside the block so that its channels outlive the phone and can be checked after the
  // connection has ended.
  std::optional<LinkEvent::Connected> c;
  {
    Phone phone(rt, server->port());
    c = connect_phone(phone, token);
    ASSERT_TRUE(c);

    Envelope clip;
    clip.mutable_clipboard_update()->set_text("hi");
    Envelope note;
    note.mutable_notification()->set_key("k1");
    Envelope gone;
    gone.mutable_notification_removed()->set_key("k1");
    Envelope status;
    status.mutable_phone_status()->set_sms(true);
    status.mutable_phone_status()->set_notification_access(true);
    Envelope start;
    start.mutable_file_start()->set_id(7);
    // The five frames go out in this order, but each kind is delivered on its own channel. Only
    // the two notification messages share one, and there their order has to hold.
    for (const auto* e : {&clip, &note, &gone, &status, &start}) ASSERT_TRUE(phone.send(*e));

    auto got_clip = recv_within<ClipboardUpdate>(rt, c->clipboard_in);
    ASSERT_TRUE(got_clip);
    EXPECT_EQ(got_clip->text(), "hi");
    auto n1 = recv_within<PhoneNotice>(rt, c->notifications_in);
    ASSERT_TRUE(n1);
    EXPECT_EQ(std::get<proto::v1::Notification>(*n1).key(), "k1");
    auto n2 = recv_within<PhoneNotice>(rt, c->notifications_in);
    ASSERT_TRUE(n2);
    EXPECT_TRUE(std::holds_alternative<proto::v1::NotificationRemoved>(*n2));
    auto file = recv_within<Envelope>(rt, c->files_in);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file_start().id(), 7u);

    Envelope find;
    find.mutable_find_phone()->set_ring(true);
    ASSERT_TRUE(c->outgoing.try_send(find));
    Envelope chunk;
    chunk.mutable_file_chunk()->set_id(9);
    ASSERT_TRUE(rt.block_on(c->file_out.send(chunk)));
    bool saw_find = false;
    bool saw_chunk = false;
    // The two frames come from different queues and may arrive in either order. Any other frame is
    // passed over, and a closed connection ends the loop through the assertion.
    while (!(saw_find && saw_chunk)) {
      auto in = phone.read();
      ASSERT_TRUE(in);
      saw_find |= in->has_find_phone();
      saw_chunk |= in->has_file_chunk();
    }
  }
  // Waiting for the end of the connection first makes sure that the status below is read when no
  // connection is left.
  EXPECT_EQ(disconnected(*c), c->generation);
  const auto status = server->phone_status("phone-1");
  ASSERT_TRUE(status);
  // The two flags the phone never set read as false.
  EXPECT_EQ(*status, (PhoneStatus{true, false, false, true}));
  EXPECT_FALSE(recv_within<ClipboardUpdate>(rt, c->clipboard_in));
}

TEST_F(Link, TheSamePhoneTwiceEndsTheFirstAndKeepsTheSecond) {
  start();
  const Bytes token = pair_phone();
  // The first phone stays in scope throughout, so when its connection ends, it is the server that
  // ended it.
  Phone first(rt, server->port());
  auto a = connect_phone(first, token);
  ASSERT_TRUE(a);
  Phone second(rt, server->port());
  auto b = connect_phone(second, token);
  ASSERT_TRUE(b);
  // The generation tells apart two connections of the same phone id.
  EXPECT_NE(a->generation, b->generation);

  EXPECT_FALSE(first.read());
  EXPECT_EQ(disconnected(*a), a->generation);

  Envelope find;
  find.mutable_find_phone()->set_ring(true);
  ASSERT_TRUE(b->outgoing.try_send(find));
  auto in = second.read();
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->has_find_phone());

  // The first's teardown left the second registered: a third connection still stops it.
  Phone third(rt, server->port());
  auto c = connect_phone(third, token);
  ASSERT_TRUE(c);
  // If the first connection's teardown had removed the entry of its successor, the server would
  // not know of the second one and would leave it open.
  EXPECT_FALSE(second.read());
  EXPECT_EQ(disconnected(*b), b->generation);

  // Forgetting the phone ends its live connection and its pairing.
  EXPECT_TRUE(server->forget("phone-1"));
  EXPECT_FALSE(third.read());
  EXPECT_EQ(disconnected(*c), c->generation);
  EXPECT_FALSE(server->is_paired("phone-1"));
}

namespace fs = std::filesystem;

// The listing holds a descriptor of its own while it runs. The count is therefore one too high,
// but equally so in both readings that are compared.
std::size_t open_fds() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

std::ptrdiff_t entries(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

// A downloads directory of the test's own, on tmpfs when the machine has /dev/shm.
struct Downloads {
  // Has to be declared before path, which is initialised from it.
  test_support::TempDir tmp{"tq-link-files", test_support::TempDir::Place::tmpfs};
  fs::path path = tmp.path();
};

// The soft limit on open files of a usual desktop session, for one test.
class FdLimit {
public:
  // Lowers the limit for the whole process until the object is destroyed.
  explicit FdLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    // Takes the smaller value, so the limit is never raised: a session already at 512 stays at
    // 512.
    lower.rlim_cur = std::min(saved_.rlim_cur, soft);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  // Puts the old limit back, since later tests in the same process would otherwise inherit the
  // lower one.
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
  rlimit saved_{};
};

// The announced name is the same for every file, so only the id sets the transfers apart.
Envelope file_start(std::uint64_t id, std::uint64_t size) {
  Envelope e;
  e.mutable_file_start()->set_id(id);
  e.mutable_file_start()->set_name("spam.bin");
  e.mutable_file_start()->set_size(size);
  return e;
}

// A phone that starts files and never ends them holds only its share of descriptors: after
// 1,500 FileStarts, under the usual limit of 1,024 open files, another phone still connects.
TEST_F(Link, FilesHeldOpenByOnePhoneLeaveRoomForAnother) {
  // In place before the server starts listening; as the first local it is also destroyed last,
  // after the phones and the directory.
  const FdLimit limit(1024);
  const Downloads downloads;
  ASSERT_FALSE(downloads.path.empty());
  start();
  const Bytes token = pair_phone();
  auto other = server->prepare_direct("phone-2", "Other", std::nullopt);
  server->commit_direct(other.phone);
  // Takes the Paired event of the second phone off the queue.
  ASSERT_TRUE(next_event());

  Phone phone(rt, server->port());
  auto c = connect_phone(phone, token);
  ASSERT_TRUE(c);
  // The receiving end stays in scope although nothing reads from it, and the channel is unbounded,
  // so a sender never has to wait for a reader.
  auto [saved_tx, saved_rx] = base::channel<fs::path>(rt.executor(), base::unbounded);
  auto receiving = base::Task<void>::spawn(
      rt.executor(), files::receive_task(downloads.path, std::move(c->files_in), c->outgoing, saved_tx,
                                         std::make_shared<files::Confirmations>(), c->receive_slots,
                                         rt.blocking_pool().get_executor()));

  const std::size_t fds_before = open_fds();
  std::size_t refused = 0;
  // In batches, so that the answers never fill the socket of a phone that only sends. Each
  // batch ends with an empty file, answered once every start before it is handled.
  for (std::uint64_t first = 1; first <= 1500; first += 100) {
    // 1,000 bytes are announced but none are sent, so an accepted transfer stays open.
    for (std::uint64_t id = first; id < first + 100; ++id) ASSERT_TRUE(phone.send(file_start(id, 1000)));
    // Ids from 100,001 up cannot collide with the 1,500 files under test.
    const std::uint64_t last = 100'000 + first;
    ASSERT_TRUE(phone.send(file_start(last, 0)));
    Envelope end;
    end.mutable_file_end()->set_id(last);
    ASSERT_TRUE(phone.send(end));
    for (;;) {
      auto in = phone.read();
      ASSERT_TRUE(in);
      if (!in->has_file_result()) continue;
      // The empty file is refused as well while the eight slots are taken, but leaving the loop
      // here keeps it out of the count.
      if (in->file_result().id() == last) break;
      refused += in->file_result().ok() ? 0 : 1;
    }
  }
  // Read before the second phone connects, because its sockets would add to the count.
  const std::size_t fds_after = open_fds();
  const auto parts = entries(downloads.path);
  Phone second(rt, server->port());
  const bool second_connected = connect_phone(second, other.token, "", "", "phone-2").has_value();

  // The phone's connection ends: its transfers end with it. Checked only now, with the
  // descriptors back, since the sanitizers' own checks need some.
  EXPECT_TRUE(server->forget("phone-1"));
  // The order matters: the connection ends, then the receiving task finishes, and only then can
  // the directory be expected to be empty.
  EXPECT_EQ(disconnected(*c), c->generation);
  rt.block_on(receiving.wait());
  RecordProperty("fds_before", static_cast<int>(fds_before));
  RecordProperty("fds_after", static_cast<int>(fds_after));
  // Eight transfers were accepted and never ended, which leaves 1,500 - 8 = 1,492 refusals.
  EXPECT_EQ(refused, 1492u);
  // The growth may be no more than one descriptor for each of the eight open part files.
  EXPECT_LE(fds_after, fds_before + 8);
  EXPECT_EQ(parts, 8);
  EXPECT_TRUE(second_connected);
  EXPECT_EQ(entries(downloads.path), 0);
}

// After Hello a phone's frame is read at its announced length, up to the frame limit and
// no further: one at the limit reaches the files' consumer whole, one byte more ends the
// connection.
TEST_F(Link, AfterHelloAFrameAtTheLimitPassesAndOneByteMoreEndsTheConnection) {
  start();
  const Bytes token = pair_phone();
  Phone phone(rt, server->port());
  auto c = connect_phone(phone, token);
  ASSERT_TRUE(c);
  Envelope largest;
  largest.mutable_file_chunk()->set_id(1);
  auto* data = largest.mutable_file_chunk()->mutable_data();
  // Starts with too much data on purpose: the envelope's own fields come on top, and the loop
  // below takes bytes off until the whole message fits.
  data->assign(proto::MAX_FRAME, 'x');
  // Marks the start of each block of 4,096 bytes with its number, wrapped to one byte, so that a
  // lost or misplaced block would show in the comparison.
  for (std::size_t i = 0; i < data->size(); i += 4096) (*data)[i] = static_cast<char>(i / 4096);
  while (largest.ByteSizeLong() > proto::MAX_FRAME) data->pop_back();
  // Taking off bytes could land below the limit if a length field shrank at the same time, so the
  // exact size is confirmed.
  ASSERT_EQ(largest.ByteSizeLong(), proto::MAX_FRAME);

  ASSERT_TRUE(phone.send(largest));
  auto got = recv_within<Envelope>(rt, c->files_in);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->file_chunk().data() == largest.file_chunk().data());

  // The first four bytes are the length in big-endian order, 0x01000001 = 16,777,217, one above 16
  // MiB. Only three bytes follow, so the server has to give up on the length alone.
  ASSERT_TRUE(phone.send_raw({0x01, 0x00, 0x00, 0x01, 1, 2, 3}));
  EXPECT_EQ(disconnected(*c), c->generation);
  EXPECT_FALSE(recv_within<Envelope>(rt, c->files_in)) << "nothing of the frame over the limit";
}

TEST_F(Link, KeepalivePingsWithNonceZero) {
  auto limits = test_limits();
  limits.keepalive = 50ms;
  start(limits);
  const Bytes token = pair_phone();
  Phone phone(rt, server->port());
  auto c = connect_phone(phone, token);
  ASSERT_TRUE(c);
  // Two pings show that the keepalive repeats and does not fire just once.
  for (int i = 0; i < 2; ++i) {
    auto in = phone.read();
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->has_ping());
    EXPECT_EQ(in->ping().nonce(), 0u);
  }
}

TEST_F(Link, ConnectionsWithoutAUsableFirstMessageAreClosed) {
  test_support::LogCapture logs("tarnquill_link=debug");
  start(short_limits());
  {
    SCOPED_TRACE("a Ping first");
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect());
    Envelope ping;
    ping.mutable_ping()->set_nonce(1);
    ASSERT_TRUE(phone.send(ping));
    EXPECT_FALSE(phone.read());
  }
  {
    SCOPED_TRACE("silent after TLS");
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect());
    // The phone sends nothing after the handshake, so it is the first-message limit of 300 ms that
    // closes the connection.
    EXPECT_FALSE(phone.read());
  }
  {
    SCOPED_TRACE("a 16 MiB frame announced");
    // Under the short limit a close could come from the timeout. The new server allows 10 s for
    // the first message, so an early close is due to the announced length.
    server.reset();
    start(test_limits());
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect());
    // Announces exactly 16 MiB, a length that passes after Hello. Before Hello the bound is lower.
    ASSERT_TRUE(phone.send_raw({0x01, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(phone.read());
  }
  // All three connections finished the handshake, so none of them may be logged as a handshake
  // problem.
  EXPECT_TRUE(logs.matching("link TLS handshake").empty());
  {
    SCOPED_TRACE("TCP without TLS");
    auto limits = test_limits();
    limits.handshake = 300ms;
    server.reset();
    start(limits);
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect_tcp());
    EXPECT_TRUE(phone.tcp_closed());
  }
  EXPECT_EQ(logs.matching("link TLS handshake timed out").size(), 1u);
  // Across the whole test only the handshake timeout names a peer; the other closes leave no such
  // line.
  EXPECT_EQ(logs.matching("peer=").size(), 1u);
}

TEST_F(Link, UnauthenticatedConnectionsAreCappedPerAddressAndInTotal) {
  test_support::LogCapture logs("tarnquill_link=debug");
  auto limits = short_limits();
  // Long enough that no waiting connection times out and frees its place during the test.
  limits.handshake = 30s;
  start(limits);
  std::vector<std::unique_ptr<Phone>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Phone>(rt, server->port()));
    ASSERT_TRUE(waiting.back()->connect_tcp());
  }
  // Connecting still succeeds at the TCP level; the refusal shows only as the close that follows.
  Phone ninth(rt, server->port());
  ASSERT_TRUE(ninth.connect_tcp());
  EXPECT_TRUE(ninth.tcp_closed());
  EXPECT_EQ(logs.matching("too many unauthenticated").size(), 1u);

  // A place freed by a closed connection is taken again.
  waiting.clear();
  // The server notices the closed sockets with some delay, so early attempts may still be refused
  // and are repeated.
  for (int tries = 0; tries < 100; ++tries) {
    Phone phone(rt, server->port());
    if (phone.connect()) break;
  }
  Phone phone(rt, server->port());
  EXPECT_TRUE(phone.connect());

  // At the total cap the oldest waiting connection makes room for the new one.
  limits.max_unauthenticated = 2;
  // Limits are handed over at the start, so the changed cap needs a new server.
  server.reset();
  start(limits);
  // Three different addresses keep the cap per address out of play, so only the total cap of 2 can
  // act.
  Phone one(rt, server->port());
  Phone two(rt, server->port(), "127.0.0.2");
  Phone three(rt, server->port(), "127.0.0.3");
  // The order of connecting decides the outcome: the first to connect is the oldest and has to
  // give way to the third.
  ASSERT_TRUE(one.connect_tcp());
  ASSERT_TRUE(two.connect_tcp());
  ASSERT_TRUE(three.connect_tcp());
  EXPECT_TRUE(one.tcp_closed());
  EXPECT_TRUE(three.handshake());
  EXPECT_TRUE(two.handshake());
  const auto closed = logs.matching("closing the oldest");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find("peer=\"127.0.0.1\""), std::string::npos) << closed[0];
}

// Silent sockets from eight addresses fill every place a stranger may hold; a paired phone
// still gets in, and the strangers arriving after it never push it out.
TEST_F(Link, SilentSocketsFromManyAddressesDoNotKeepAPairedPhoneOut) {
  auto limits = test_limits();
  // The silent sockets must hold their places until the server pushes them out, not until they
  // time out.
  limits.handshake = 120s;
  start(limits);
  const Bytes token = pair_phone();
  const auto silent = [&](int host) {
    auto s = std::make_unique<Phone>(rt, server->port(), fmt::format("127.0.0.{}", host));
    EXPECT_TRUE(s->connect_tcp());
    return s;
  };
  std::vector<std::unique_ptr<Phone>> strangers;
  // Hosts 2 to 9 with eight sockets each make 64, which keeps every address within its own cap and
  // fills the total.
  for (int host = 2; host < 10; ++host) {
    for (int i = 0; i < 8; ++i) strangers.push_back(silent(host));
  }
  ASSERT_EQ(strangers.size(), LinkLimits{}.max_unauthenticated);

  Phone phone(rt, server->port());
  auto c = connect_phone(phone, token);
  ASSERT_TRUE(c);
  // The phone was the 65th connection, so the oldest stranger was closed to make room for it.
  EXPECT_TRUE(strangers.front()->tcp_closed());

  // The phone's place was freed when it authenticated: the second newcomer on closes the oldest.
  for (int i = 0; i < 8; ++i) strangers.push_back(silent(10));
  // Once the phone had authenticated, 63 strangers were left. The first newcomer filled the free
  // place, and the other seven pushed out numbers 1 to 7.
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(strangers[i]->tcp_closed()) << i;
  Envelope find;
  find.mutable_find_phone()->set_ring(true);
  // A frame that still arrives proves that the phone's own connection was not among those closed.
  ASSERT_TRUE(c->outgoing.try_send(find));
  auto in = phone.read();
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->has_find_phone());
}

// Before authentication anyone may send a Hello: the log of a flood stays small.
TEST_F(Link, UnpairedHellosWithHugeIdsAreRefusedAndBarelyLogged) {
  test_support::LogCapture logs("tarnquill_link=info");
  start();
  const Bytes token(32, 1);
  for (int i = 0; i < 20; ++i) {
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(phone.send(hello(std::string(60'000, 'x'), token)));
    auto reply = phone.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error().message(), "not paired with this PC");
    // Closed only after the line was written.
    EXPECT_FALSE(phone.read());
  }
  std::size_t bytes = 0;
  for (const auto& line : logs.lines()) bytes += line.size();
  // The twenty ids come to 1,200,000 bytes. A log below 81,920 bytes cannot hold even two of them.
  EXPECT_LT(bytes, 80u * 1024);
  const auto refused = logs.matching("link: Hello with an invalid id refused");
  ASSERT_FALSE(refused.empty());
  // The line gives the length of the id instead of the id itself.
  EXPECT_NE(refused[0].find("id_bytes=60000"), std::string::npos);
}

TEST_F(Link, AHelloWithAnIdOverSixtyFourBytesIsRefusedEvenWhenPaired) {
  start();
  // Both ids can be paired, since prepare_direct and commit_direct accept 65 bytes too. It is the
  // Hello that is refused, even with the right token.
  for (const std::size_t size : {65u, 64u}) {
    SCOPED_TRACE(size);
    auto direct = server->prepare_direct(std::string(size, 'p'), "Pixel", std::nullopt);
    server->commit_direct(direct.phone);
    ASSERT_TRUE(next_event());
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(phone.send(hello(direct.phone.id, direct.token)));
    auto reply = phone.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->has_hello(), size == 64);
    EXPECT_EQ(reply->has_error(), size == 65);
  }
}

// With a period longer than the test, exactly the allowed lines about strangers are written.
TEST_F(Link, LinesAboutStrangersAreThrottled) {
  test_support::LogCapture logs("tarnquill_link=info");
  auto limits = test_limits();
  limits.stranger_log_lines = 3;
  limits.stranger_log_period = std::chrono::hours(1);
  start(limits);
  // Opens a window so that the pairing requests are refused for their wrong code. There are only
  // three of them, too few to lock the address out.
  server->start_pairing();
  for (int i = 0; i < 6; ++i) {
    Phone phone(rt, server->port());
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(phone.send(i % 2 ? hello("stranger", Bytes(32, 1)) : pair_request("x", "stranger")));
    ASSERT_TRUE(phone.read());
    EXPECT_FALSE(phone.read());
  }
  // Three Hellos and three pairing requests could give six lines. Both kinds draw on the same
  // allowance, so the sum is checked and not each kind.
  EXPECT_EQ(logs.matching("unknown or unauthenticated").size() + logs.matching("pairing refused").size(), 3u);
}

TEST_F(Link, PortZeroBindsAFreePortAndABusyPortIsAnIoError) {
  test_support::LogCapture logs("tarnquill_link=info");
  start();
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(logs.matching(fmt::format("port={}", server->port())).size(), 1u);
  // The failed announcement is logged once and does not keep the server from starting.
  EXPECT_EQ(logs.matching("mDNS announcement failed").size(), 1u);
  // The first server still holds this port, so binding it again has to fail.
  auto busy = rt.block_on(LinkServer::start(rt.executor(), test_identity(), server->port(), {}, short_limits()));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().get<LinkError::Io>());
}

TEST_F(Link, OnlyTls13IsServed) {
  start();
  const auto run = [&](const char* version) {
    // With empty input the client leaves once the handshake is done, and the timeout ends one that
    // hangs. The exit status then tells whether the handshake succeeded.
    const auto command = fmt::format("timeout 10 openssl s_client -connect 127.0.0.1:{} {} </dev/null >/dev/null 2>&1",
                                     server->port(), version);
    return std::system(command.c_str());
  };
  // Also shows that the command works here at all; without it, a missing openssl would make the
  // next check pass for the wrong reason.
  EXPECT_EQ(run("-tls1_3"), 0);
  EXPECT_NE(run("-tls1_2"), 0);
}

}  // namespace
}  // namespace phone_link::testing
