// How encoding copies long fields: once, and in pieces that memcpy moves without REP MOVSB,
// which some processors run ten times slower for a target just past its source modulo 4 KiB.
// Replaces memcpy to see the copies the protobuf library makes, so it lives in a binary of
// its own.
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_copied{0};
std::atomic<std::size_t> g_largest{0};
// Through a pointer the compiler cannot see through, so the copy never turns back into memcpy.
void* (*volatile g_move)(void*, const void*, std::size_t) = std::memmove;
}  // namespace

extern "C" void* memcpy(void* dest, const void* src, std::size_t n) noexcept {
  if (g_watching.load(std::memory_order_relaxed)) {
    g_copied += n;
    std::size_t seen = g_largest.load();
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  return g_move(dest, src, n);
}

namespace {

using namespace proto;

// glibc's memcpy takes REP MOVSB from 2112 bytes on, on the processors concerned.
constexpr std::size_t kLargestCopy = 2048;

struct LongCase {
  const char* name;
  std::function<Envelope()> make;
  std::size_t long_bytes;  // in the message's long fields together
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

Envelope file_chunk(std::size_t bytes) {
  Envelope e;
  e.mutable_file_chunk()->set_id(42);
  e.mutable_file_chunk()->set_data(std::string(bytes, '\x5A'));
  return e;
}

Envelope notification_with_icon() {
  Envelope e;
  auto* n = e.mutable_notification();
  n->set_key("0|org.example.chat|1");
  n->set_title(std::string(3000, 'T'));
  n->set_text(std::string(20'000, 'x'));
  n->set_icon_png(std::string(200'000, '\x89'));
  return e;
}

const LongCase kLongCases[] = {
    {"FileChunk64KiB", [] { return file_chunk(64 * 1024); }, 64 * 1024},
    {"FileChunk1MiB", [] { return file_chunk(1024 * 1024); }, 1024 * 1024},
    {"NotificationWithIcon", notification_with_icon, 223'000},
};

class LongFields : public testing::TestWithParam<LongCase> {};

struct Copies {
  std::size_t total;
  std::size_t largest;
};

Copies watch(const std::function<void()>& work) {
  g_copied = 0;
  g_largest = 0;
  g_watching = true;
  work();
  g_watching = false;
  return {g_copied.load(), g_largest.load()};
}

TEST_P(LongFields, CopiedOnceInPiecesBelowRepMovsb) {
  const Envelope envelope = GetParam().make();
  const std::size_t long_bytes = GetParam().long_bytes;
  Bytes body;
  const Copies encoded = watch([&] { encode(envelope, body); });
  FrameResult<Bytes> frame;
  const Copies framed = watch([&] { frame = encode_frame(envelope); });
  ASSERT_TRUE(frame);
  ASSERT_EQ(body.size(), envelope.ByteSizeLong());
  for (const auto& [how, copies] : {std::pair{"encode", encoded}, std::pair{"encode_frame", framed}}) {
    SCOPED_TRACE(how);
    EXPECT_GE(copies.total, long_bytes) << "the long fields' copies are seen";
    EXPECT_LE(copies.total, long_bytes + long_bytes / 16) << "copied about once";
    EXPECT_LE(copies.largest, kLargestCopy);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LongFields, testing::ValuesIn(kLongCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
