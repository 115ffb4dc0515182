/*
 * Checks which entries of an adb forward list are picked out as this program's own, so that the
 * forwards of others are left alone.
 */
#include "core/stale_forwards.hpp"

#include <gtest/gtest.h>

namespace core::session {
namespace {

TEST(OurForwards, OnlyTcpForwardsToOurSocketsOfAnyPhone) {
  // Each line holds a serial, the local end and the remote end. The local end must be a tcp port
  // and the remote name must match in full: "tarnquill-video2" is refused although it begins like
  // "tarnquill-video".
  const std::string list =
      "127.0.0.1:5555 tcp:39039 localabstract:tarnquill\n"
      "127.0.0.1:5555 tcp:37379 localabstract:tarnquill-video\n"
      "R5CT1 tcp:41341 localabstract:tarnquill-audio\n"
      "R5CT1 tcp:38517 localabstract:tarnquill-camera\n"
      "R5CT1 tcp:34095 localabstract:tarnquill-mic\n"
      // The user's own forwards, and names that only begin like ours.
      "R5CT1 tcp:8080 tcp:8080\n"
      "R5CT1 tcp:9000 localabstract:tarnquill-video2\n"
      "R5CT1 tcp:9001 localabstract:chrome_devtools_remote\n"
      "R5CT1 localabstract:x localabstract:tarnquill\n"
      "broken line\n"
      "\n"
      "R5CT1 tcp:9002 localabstract:tarnquill";
  // Results keep the list's order, across phones. The last entry counts although no line end
  // follows it.
  EXPECT_EQ(our_forwards(list), (std::vector<StaleForward>{{"127.0.0.1:5555", "tcp:39039"},
                                                           {"127.0.0.1:5555", "tcp:37379"},
                                                           {"R5CT1", "tcp:41341"},
                                                           {"R5CT1", "tcp:38517"},
                                                           {"R5CT1", "tcp:34095"},
                                                           {"R5CT1", "tcp:9002"}}));
  EXPECT_TRUE(our_forwards("").empty());
}

}  // namespace
}  // namespace core::session
