// Device tracking against a scripted server: lists in order, the end of the stream,
// back-pressure and the end of the task when the receiver goes away.
#include "adb_client/client.hpp"

#include "test_support/scripted_adb.hpp"
#include "base/runtime.hpp"
#include "test_support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace adb_client;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string listing(int n) { return "serial-" + std::to_string(n) + "\tdevice usb:1-" + std::to_string(n) + "\n"; }

class Tracking : public ::testing::Test {
protected:
  // The server answers OKAY and then runs `script`.
  void serve(std::function<void(tcp::socket&)> script) {
    server.on("host:track-devices-l", [script](tcp::socket& s) {
      send_okay(s);
      script(s);
      return false;
    });
  }
  DeviceListReceiver track() {
    auto r = rt.block_on(client.track_devices());
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }
  std::optional<std::vector<AdbDevice>> next(DeviceListReceiver& rx) { return rt.block_on(rx.receive()); }

  LogCapture log{"adb_client=debug"};
  ScriptedAdb server;
  AdbClient client{server.endpoint()};
  base::Runtime rt{2};
};

TEST_F(Tracking, ListsArriveInOrderThenTheStreamEnds) {
  serve([](tcp::socket& s) {
    send_prefixed(s, "");
    send_prefixed(s, listing(1));
    send_prefixed(s, listing(1) + listing(2));
  });
  auto rx = track();
  EXPECT_EQ(next(rx)->size(), 0u);
  EXPECT_EQ(next(rx)->size(), 1u);
  const auto two = next(rx);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].serial, "serial-2");
  EXPECT_EQ(next(rx), std::nullopt);
  EXPECT_EQ(next(rx), std::nullopt);
  EXPECT_THAT(log.matching("track-devices ended"),
              ElementsAre(HasSubstr("DEBUG adb_client: track-devices ended: i/o: End of file")));
}

TEST_F(Tracking, BadLengthPrefixEndsTheStream) {
  serve([](tcp::socket& s) {
    send_prefixed(s, listing(1));
    write_bytes(s, "zz0g");
  });
  auto rx = track();
  EXPECT_EQ(next(rx)->size(), 1u);
  EXPECT_EQ(next(rx), std::nullopt);
  EXPECT_THAT(log.matching("track-devices ended"),
              ElementsAre(HasSubstr("track-devices ended: adb protocol: bad length prefix [122, 122, 48, 103]")));
}

TEST_F(Tracking, RefusedRequestFailsAtOnce) {
  server.reply_fail("host:track-devices-l", "unknown host service");
  const auto r = rt.block_on(client.track_devices());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "adb: unknown host service");
}

// Without a reader, 8 lists wait in the channel and the task holds one more: it reads the
// end of a stream of 8 lists but not of one of 9.
class Unread : public Tracking, public ::testing::WithParamInterface<int> {};

TEST_P(Unread, ListsHoldBackReadingTheServer) {
  const int sent = GetParam();
  serve([sent](tcp::socket& s) {
    for (int i = 1; i <= sent; ++i) send_prefixed(s, listing(i));
  });
  auto rx = track();
  const bool reads_the_end = sent <= 8;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reads_the_end ? 5000 : 300);
  while (log.matching("track-devices ended").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.matching("track-devices ended").size(), reads_the_end ? 1u : 0u);
  for (int i = 1; i <= sent; ++i) {
    const auto list = next(rx);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().serial, "serial-" + std::to_string(i));
  }
  EXPECT_EQ(next(rx), std::nullopt);
  EXPECT_EQ(log.matching("track-devices ended").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lists, Unread, ::testing::Values(8, 9, 12),
                         [](const auto& info) { return "Sent" + std::to_string(info.param); });

// The server sees the tracking connection closed once the receiver is dropped, whether
// the task waits for the server or for room in the channel.
class ReceiverDropped : public Tracking, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverDropped, TaskEndsAndClosesTheConnection) {
  const int sent = GetParam();
  std::promise<void> closed;
  serve([&closed, sent](tcp::socket& s) {
    for (int i = 1; i <= sent; ++i) send_prefixed(s, listing(i));
    read_to_end(s);
    closed.set_value();
  });
  {
    auto rx = track();
    EXPECT_EQ(next(rx)->size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(log.matching("track-devices ended").empty());
}

INSTANTIATE_TEST_SUITE_P(WaitingFor, ReceiverDropped, ::testing::Values(1, 20), [](const auto& info) {
  return info.param == 1 ? std::string("TheServer") : std::string("RoomInTheChannel");
});

}  // namespace
