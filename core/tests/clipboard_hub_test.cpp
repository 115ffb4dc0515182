/*
 * Tests the hub that shares text between the desktop clipboard and the joined phones, with a fake
 * on each side. Fixture starts the hub with a FakePc, and a FakePhone hands it one end of each of
 * its two channels in join. A test then puts text in with set or copy and waits for it with next,
 * where nullopt means that nothing came in time or that the hub let go of the phone. The hub runs
 * in real time beside the test, so the tests wait for effects instead of expecting them at once.
 */
#include "core/bootstrap.hpp"
#include "core/clipboard.hpp"
#include "test_support/phone_peer.hpp"

#include "test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace test_support;
using namespace std::chrono_literals;

// The desktop clipboard as a value a test sets and reads.
class FakePc final : public core::clipboard::PcClipboard {
public:
  explicit FakePc(std::optional<std::string> text = std::nullopt) : text_(std::move(text)) {}
  std::optional<std::string> read() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  base::Result<void, core::clipboard::IoError> write(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so writes() lists attempts, failed ones too. A failed
    // write leaves text_ as it was.
    writes_.push_back(text);
    if (fail_) return base::unexpected(core::clipboard::IoError{"boom"});
    text_ = text;
    return {};
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  void fail_writes() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

private:
  // The hub uses this object from the runtime while a test sets or reads it, so each method takes
  // the lock.
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::vector<std::string> writes_;
  bool fail_ = false;
};

// One phone as the hub sees it: the queue of messages sent to it and the queue of its updates.
struct FakePhone {
  // The test keeps outgoing and incoming, the phone's own ends. join moves the other two into the
  // hub, so a FakePhone can join only once.
  explicit FakePhone(asio::any_io_executor ex) {
    auto [out_tx, out_rx] = base::channel<Envelope>(ex, 64);
    auto [in_tx, in_rx] = base::channel<core::control::ClipboardUpdate>(ex, core::control::INCOMING_CAPACITY);
    outgoing_tx = std::move(out_tx);
    outgoing = std::move(out_rx);
    incoming = std::move(in_tx);
    incoming_rx = std::move(in_rx);
  }

  asio::awaitable<void> join(const core::clipboard::ClipboardHub& hub, std::string serial) {
    co_await core::clipboard::attach(hub, serial, core::control::Sender(std::move(outgoing_tx)),
                                     core::control::ClipboardReceiver(std::move(incoming_rx)));
  }
  asio::awaitable<void> copy(std::string text) {
    core::control::ClipboardUpdate update;
    update.set_text(text);
    // Deliberately not the hash of the text. next() expects the real one on what arrives, so the
    // hub has to compute it and cannot pass this value on.
    update.set_content_hash(7);
    co_await incoming.send(std::move(update));
  }
  // The next text sent to this phone within `ms`, or nothing.
  asio::awaitable<std::optional<std::string>> next(int ms = 1500) {
    std::optional<Envelope> got;
    bool ended = false;
    // Polls in steps of 10 ms, because a plain receive would never return in the tests that expect
    // silence. Only the sleeps are counted, so the real wait can be a little longer than `ms`.
    for (int waited = 0; !got && !ended && waited < ms; waited += 10) {
      // No outer value means that the queue is empty for now; an outer value without an inner one
      // means that the channel has ended.
      if (auto taken = outgoing.try_recv()) {
        if (*taken) got = std::move(**taken);
        else ended = true;
      }
      if (!got && !ended) co_await sleep_ms(10);
    }
    // The hub released its sender: the end of what this phone can be sent.
    if (!got) co_return std::nullopt;
    const auto& update = got->clipboard_update();
    EXPECT_EQ(update.content_hash(), core::bootstrap::fnv1a64({reinterpret_cast<const std::uint8_t*>(update.text().data()),
                                                         update.text().size()}));
    EXPECT_FALSE(update.is_sensitive());
    co_return update.text();
  }

  base::Sender<Envelope> outgoing_tx;
  base::Receiver<Envelope> outgoing;
  base::Sender<core::control::ClipboardUpdate> incoming;
  base::Receiver<core::control::ClipboardUpdate> incoming_rx;
};

struct Fixture {
  // Declared first because the hub is started on it. Members are destroyed in reverse order, so
  // the hub handle goes before the runtime.
  base::Runtime rt{2};
  std::shared_ptr<FakePc> pc;
  core::clipboard::ClipboardHub hub;

  // The short interval of 20 ms lets a change on the desktop show up well within the 1500 ms that
  // next() waits by default.
  explicit Fixture(std::optional<std::string> desktop = std::nullopt)
      : pc(std::make_shared<FakePc>(std::move(desktop))), hub(core::clipboard::start(20ms, pc, rt)) {}
};

TEST(ClipboardHub, DesktopTextReachesPhonesWhenTheyJoin) {
  Fixture f("on the desktop");
  // The captures live in the lambda object, not in the coroutine. That works here because the
  // temporary lasts until block_on has returned, when the coroutine is done.
  f.rt.block_on([&]() -> asio::awaitable<void> {
    // Gives the hub time to read the desktop before a phone is there, so A gets the text by
    // joining and not through a later change.
    co_await sleep_ms(100);
    FakePhone a(co_await asio::this_coro::executor);
    co_await a.join(f.hub, "A");
    EXPECT_EQ(co_await a.next(), "on the desktop");
    f.pc->set("changed");
    EXPECT_EQ(co_await a.next(), "changed");
    // An unchanged desktop is not sent a second time.
    EXPECT_EQ(co_await a.next(200), std::nullopt);
  }());
}

TEST(ClipboardHub, PhoneTextGoesToTheDesktopAndOtherPhonesOnly) {
  Fixture f;
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakePhone a(ex), b(ex);
    co_await a.join(f.hub, "A");
    co_await b.join(f.hub, "B");
    co_await a.copy("from A");
    EXPECT_EQ(co_await b.next(), "from A");
    // The desktop now reads the same text back: refused, nothing goes out again.
    EXPECT_EQ(co_await b.next(300), std::nullopt);
    EXPECT_EQ(co_await a.next(100), std::nullopt);
    // The same text from another phone is refused as well: A gets nothing, and the desktop still
    // has its single write.
    co_await b.copy("from A");
    EXPECT_EQ(co_await a.next(300), std::nullopt);
    EXPECT_EQ(f.pc->writes(), std::vector<std::string>{"from A"});
  }());
}

TEST(ClipboardHub, FailedDesktopWriteIsLoggedAndTheTextStillTravels) {
  test_support::LogCapture logs("tarnquill_core::clipboard=info");
  Fixture f;
  // Set before the phones join, so the first write to the desktop already fails.
  f.pc->fail_writes();
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakePhone a(ex), b(ex);
    co_await a.join(f.hub, "A");
    co_await b.join(f.hub, "B");
    co_await a.copy("text");
    EXPECT_EQ(co_await b.next(), "text");
  }());
  EXPECT_EQ(logs.matching("WARN tarnquill_core::clipboard: clipboard: can't set PC clipboard: boom").size(), 1u);
}

TEST(ClipboardHub, RejoiningSerialReplacesItsEntryAndLeavingEndsDelivery) {
  Fixture f;
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakePhone first(ex), second(ex), other(ex);
    co_await first.join(f.hub, "A");
    co_await second.join(f.hub, "A");
    co_await other.join(f.hub, "B");
    co_await other.copy("one");
    EXPECT_EQ(co_await second.next(), "one");
    // The second join under "A" took over the entry, so the first phone gets nothing.
    EXPECT_EQ(co_await first.next(200), std::nullopt);
    // Closing its incoming channel is how a phone leaves.
    second.incoming.reset();
    co_await sleep_ms(100);
    co_await other.copy("two");
    EXPECT_EQ(co_await second.next(300), std::nullopt);
  }());
}

// A phone that attaches again before its old attachment has ended: the old one's late end must
// not take the new attachment out of the hub.
TEST(ClipboardHub, EndOfAnEarlierAttachmentKeepsTheNewerOne) {
  test_support::LogCapture logs("tarnquill_core::clipboard=debug");
  Fixture f("before");
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakePhone first(ex), second(ex);
    co_await first.join(f.hub, "link:p1");
    co_await second.join(f.hub, "link:p1");
    EXPECT_EQ(co_await second.next(), "before");
    first.incoming.reset();
    // Waits up to 300 × 10 ms = 3 s for the log to show that the old attachment's end was handled.
    // Before that, a delivery to the newer phone would prove nothing.
    for (int i = 0; i < 300 && logs.matching("left phone=\"link:p1\"").empty(); ++i) co_await sleep_ms(10);
    EXPECT_EQ(logs.matching("left phone=\"link:p1\"").size(), 1u);
    f.pc->set("after");
    EXPECT_EQ(co_await second.next(), "after");
    // The newer attachment's own end still removes it.
    second.incoming.reset();
    // The longer text is needed here, as the shorter one would match the earlier line at once. The
    // count of one also shows that the old attachment's end was not logged as the phone leaving.
    for (int i = 0; i < 300 && logs.matching("phone left phone=\"link:p1\"").empty(); ++i) co_await sleep_ms(10);
    EXPECT_EQ(logs.matching("phone left phone=\"link:p1\"").size(), 1u);
    f.pc->set("gone");
    EXPECT_EQ(co_await second.next(300), std::nullopt);
  }());
}

TEST(ClipboardHub, KeepsRunningWhileAForwarderHoldsIt) {
  Fixture f;
  f.rt.block_on([&]() -> asio::awaitable<void> {
    FakePhone a(co_await asio::this_coro::executor);
    co_await a.join(f.hub, "A");
    // Drops the test's own handle, so only the attached phone keeps the hub alive.
    f.hub = core::clipboard::ClipboardHub();
    co_await a.copy("still shared");
    // Waits at most 50 × 20 ms = 1 s for the write.
    for (int i = 0; i < 50 && f.pc->writes().empty(); ++i) co_await sleep_ms(20);
    EXPECT_EQ(f.pc->writes(), std::vector<std::string>{"still shared"});
  }());
}

struct RememberCase {
  std::string name;
  std::optional<std::string> last;
  std::string text;
  bool accepted;
};

void PrintTo(const RememberCase& c, std::ostream* os) { *os << c.name; }

class Remember : public testing::TestWithParam<RememberCase> {};

TEST_P(Remember, Decides) {
  // A copy, because remember changes its first argument and the parameter is const.
  auto last = GetParam().last;
  EXPECT_EQ(core::clipboard::remember(last, GetParam().text), GetParam().accepted);
  // Accepted text becomes the new last value. A refusal leaves the old one, so a text that is too
  // long does not push out what was remembered.
  EXPECT_EQ(last, GetParam().accepted ? std::optional<std::string>(GetParam().text) : GetParam().last);
}

// The limit is inclusive: 1,048,576 bytes are accepted and 1,048,577 are refused. A text equal to
// the last one is refused too, which is what stops a text from going round between desktop and
// phones.
INSTANTIATE_TEST_SUITE_P(Table, Remember,
                         testing::Values(RememberCase{"First", std::nullopt, "a", true},
                                         RememberCase{"Same", "a", "a", false},
                                         RememberCase{"Different", "a", "b", true},
                                         RememberCase{"Empty", std::nullopt, "", false},
                                         RememberCase{"ExactlyOneMiB", std::nullopt, std::string(1'048'576, 'x'), true},
                                         RememberCase{"OverOneMiB", "a", std::string(1'048'577, 'x'), false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
