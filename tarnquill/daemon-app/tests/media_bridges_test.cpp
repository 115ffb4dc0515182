/*
 * Checks how webcam settings become a capture request with a supported size, frame rate and
 * rotation.
 */
#include "daemon/app/media_bridges.hpp"

#include <gtest/gtest.h>

namespace tarnquill::daemon {
namespace {

TEST(WebcamOptions, TheSettingsSnappedToACaptureModeAndQuarterTurns) {
  config::WebcamConfig webcam;
  webcam.height = 700;
  webcam.wide = true;
  webcam.max_fps = 25;
  webcam.rotation = 270;
  webcam.front = false;
  webcam.mic = false;
  webcam.mirror = true;
  const auto o = webcam_options(webcam, "/dev/video7", "Pixel 7");
  EXPECT_EQ(o.device, "/dev/video7");
  // A height of 700 snaps to 720 and 25 fps to 30; the size limit is the longer side, 1280.
  EXPECT_EQ((std::tuple{o.request.max_size, o.request.bit_rate, o.request.max_fps}),
            (std::tuple{1280u, 8'000'000u, 30u}));
  EXPECT_EQ((std::tuple{o.width, o.height, o.fps}), (std::tuple{1280u, 720u, 30u}));
  // 270 degrees is 3 quarter turns.
  EXPECT_EQ((std::tuple{o.front, o.mic, o.mirror, o.wide, o.rotation}), (std::tuple{false, false, true, true, 3u}));
  EXPECT_EQ(o.owner, "Pixel 7");

  // 450 degrees wraps past a full turn to 90, so 1 quarter turn.
  webcam.rotation = 450;
  webcam.wide = false;
  webcam.height = 1080;
  const auto turned = webcam_options(webcam, "/dev/video7", "Pixel 7");
  EXPECT_EQ(turned.rotation, 1u);
  // Without `wide` the frame is 4:3, so 1080 lines give 1440 columns.
  EXPECT_EQ((std::tuple{turned.width, turned.height}), (std::tuple{1440u, 1080u}));
}

}  // namespace
}  // namespace tarnquill::daemon
