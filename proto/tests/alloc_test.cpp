// Bounds on what a peer can make read_frame allocate. Replaces the global operator new to
// see the largest single allocation, so it lives in a binary of its own.
#include "test_support/socket_pair.hpp"
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load();
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace proto;

struct TrickleCase {
  const char* name;
  std::array<std::uint8_t, 4> prefix;
  std::size_t body_bytes_sent;
  std::size_t largest_allowed;
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

// Announced 16 MiB (or 4 GiB), sent a little, then the peer hung up.
const TrickleCase kCases[] = {
    {"AFewBytesOfSixteenMebibytes", {0x01, 0x00, 0x00, 0x00}, 1000, 128 * 1024},
    {"ThreeHundredKibibytesOfSixteen", {0x01, 0x00, 0x00, 0x00}, 300 * 1024, 1024 * 1024},
    {"OverTheLimit", {0xFF, 0xFF, 0xFF, 0xFF}, 1000, 64 * 1024},
};

class Allocation : public testing::TestWithParam<TrickleCase> {};

TEST_P(Allocation, FollowsTheBytesThatArrivedNotTheAnnouncedLength) {
  test_support::SocketPair s;
  Bytes bytes(GetParam().prefix.begin(), GetParam().prefix.end());
  bytes.resize(4 + GetParam().body_bytes_sent, 0x5A);
  std::thread peer([&] { s.peer_sends_and_closes(bytes); });
  g_largest = 0;
  g_watching = true;
  auto got = s.run(read_frame(s.ours));
  g_watching = false;
  peer.join();
  ASSERT_FALSE(got);
  EXPECT_LE(g_largest.load(), GetParam().largest_allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, Allocation, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An authenticated peer's body is allocated at its announced length, but never one over the
// limit: that is refused before anything is allocated for it.
TEST(AllocationIntoStorage, NothingForABodyOverTheLimit) {
  const struct {
    const char* what;
    std::array<std::uint8_t, 4> prefix;
    std::uint32_t limit;
  } cases[] = {
      {"over the largest frame", {0xFF, 0xFF, 0xFF, 0xFF}, MAX_FRAME},
      {"one byte over the caller's limit", {0x00, 0x10, 0x00, 0x01}, 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::SocketPair s;
    Bytes bytes(c.prefix.begin(), c.prefix.end());
    bytes.resize(4 + 1000, 0x5A);
    std::thread peer([&] { s.peer_sends_and_closes(bytes); });
    std::string body;
    g_largest = 0;
    g_watching = true;
    auto got = s.run(read_frame(s.ours, body, c.limit));
    g_watching = false;
    peer.join();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().get<FrameError::TooLarge>(), nullptr) << got.error().debug();
    EXPECT_LE(g_largest.load(), 64 * 1024u);
    EXPECT_TRUE(body.empty());
  }
}

}  // namespace
