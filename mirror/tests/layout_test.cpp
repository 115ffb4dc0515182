/*
 * Checks the geometry between video, window and monitor with three tables of cases. The first
 * picks a window size for a monitor, the second shrinks a frame to the area where it is drawn, and
 * the third turns a widget point into a position from 0 to 1 within the picture. All three keep
 * the aspect ratio of the video and give no value while a size they need is missing. The functions
 * are called with plain values, so the cases need no display and no order.
 */
#include "mirror/layout.hpp"

#include <gtest/gtest.h>

namespace {

using mirror::window::Size;

// An expected nullopt means that no size can be chosen yet, as with a zero or negative video side.
struct SizeCase {
  const char* name;
  Size video;
  Size monitor;
  std::optional<Size> expected;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class DefaultSize : public testing::TestWithParam<SizeCase> {};

TEST_P(DefaultSize, FitsTheVideoOnTheMonitor) {
  const auto& c = GetParam();
  EXPECT_EQ(mirror::window::default_size(c.video, c.monitor), c.expected);
}

// Expected heights hold 46 more than the picture: 300 becomes 346 for the small stream, which is
// not enlarged. The large cases agree with a limit of 85% of the monitor: 1920 * 0.85 = 1632 wide,
// so 2400 x 1080 scales by 0.68 to 1632 x 734, and 734 + 46 = 780. In portrait 1080 * 0.85 = 918
// leaves 872 for the picture, and 1080 * 872 / 2400 gives 392.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultSize,
    testing::Values(
        SizeCase{"portrait_phone_full_hd", {1080, 2400}, {1920, 1080}, Size{392, 918}},
        SizeCase{"small_stream_keeps_its_size", {400, 300}, {1920, 1080}, Size{400, 346}},
        SizeCase{"landscape_phone_full_hd", {2400, 1080}, {1920, 1080}, Size{1632, 780}},
        // Both available sides are raised to 200 on a tiny monitor.
        SizeCase{"tiny_monitor", {1080, 2400}, {200, 200}, Size{90, 246}},
        SizeCase{"fallback_monitor_size", {720, 1600}, {mirror::window::kFallbackMonitorWidth, mirror::window::kFallbackMonitorHeight},
                 Size{392, 918}},
        SizeCase{"no_video_size_yet", {0, 0}, {1920, 1080}, std::nullopt},
        SizeCase{"negative_height", {100, -1}, {1920, 1080}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
  const char* name;
  Size video;
  Size drawn;
  std::optional<Size> expected;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameSize : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameSize, ShrinksTheVideoToWhereItIsDrawn) {
  const auto& c = GetParam();
  EXPECT_EQ(mirror::window::frame_size(c.video, c.drawn), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameSize,
    testing::Values(FrameCase{"portrait_phone_in_its_window", {1080, 2400}, {392, 871}, Size{392, 871}},
                    FrameCase{"double_density_screen", {1080, 2400}, {784, 1742}, Size{784, 1742}},
                    // A landscape frame right after a rotation, before the window follows it.
                    FrameCase{"rotated_before_the_window_follows", {2400, 1080}, {392, 872}, Size{392, 176}},
                    FrameCase{"never_enlarged", {400, 300}, {800, 600}, Size{400, 300}},
                    FrameCase{"a_sliver_keeps_a_pixel", {2400, 10}, {100, 100}, Size{100, 1}},
                    FrameCase{"not_drawn_yet", {1080, 2400}, {0, 0}, std::nullopt},
                    FrameCase{"no_frame_yet", {0, 0}, {392, 872}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// x and y are compared only when mapped is true.
struct MapCase {
  const char* name;
  mirror::window::Point at;
  mirror::window::View view;
  bool mapped;
  double x;
  double y;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MapToVideo : public testing::TestWithParam<MapCase> {};

TEST_P(MapToVideo, RemovesTheBars) {
  const auto& c = GetParam();
  const auto p = mirror::window::map_to_video(c.at, c.view);
  // This has to be fatal: going on after a mismatch could read a point that is not there.
  ASSERT_EQ(p.has_value(), c.mapped);
  if (!p) return;
  // The tolerance covers table values written with six decimals, such as -10 / 360 as -0.027778.
  EXPECT_NEAR(p->x, c.x, 1e-4);
  EXPECT_NEAR(p->y, c.y, 1e-4);
}

// The tall view scales by 1/3 to 360 x 800 with side bars of 20; the wide one scales by 400 / 2400
// = 1/6.
constexpr mirror::window::View kTall{400, 800, 1080, 2400};
constexpr mirror::window::View kWide{800, 400, 1080, 2400};

// A point on a bar is still mapped, to a value outside 0 to 1, so a caller can tell it from a
// point on the picture or clamp it. There is no result only when a size is zero.
INSTANTIATE_TEST_SUITE_P(
    Table, MapToVideo,
    testing::Values(MapCase{"left_bar_edge_is_origin", {20, 0}, kTall, true, 0, 0},
                    MapCase{"bottom_right_corner", {380, 800}, kTall, true, 1, 1},
                    MapCase{"centre", {200, 400}, kTall, true, 0.5, 0.5},
                    MapCase{"on_the_left_bar", {10, 400}, kTall, true, -0.027778, 0.5},
                    // 180 x 400 shown in the middle of 800: bars of 310 on each side.
                    MapCase{"wide_picture_side_bars", {310, 0}, kWide, true, 0, 0},
                    MapCase{"no_video_size", {10, 10}, {400, 800, 0, 0}, false, 0, 0},
                    MapCase{"no_picture_size", {10, 10}, {0, 800, 1080, 2400}, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
