/*
 * Computes window and frame sizes and maps pointer positions to fractions of the video. The aspect
 * ratio is kept by using the smaller of the horizontal and vertical scales. Results saturate at
 * the int range, because casting a double outside it is undefined.
 */
#include "mirror/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace mirror::window {

namespace {

// Half away from zero, saturating at the 32-bit range.
int round_saturated(double v) {
  const double r = std::round(v);
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(r);
}

int truncate_saturated(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

std::optional<Size> default_size(Size video, Size monitor) {
  if (video.width <= 0 || video.height <= 0) return std::nullopt;
  // The window may take 85% of the monitor, so a width of 1920 leaves 1632; the floor of 200
  // covers very small or zero sizes.
  const int avail_h = std::max(truncate_saturated(monitor.height * 0.85) - kHeaderAllowance, 200);
  const int avail_w = std::max(truncate_saturated(monitor.width * 0.85), 200);
  const double scale = std::min({static_cast<double>(avail_h) / video.height,
                                 static_cast<double>(avail_w) / video.width, 1.0});
  const int height = round_saturated(video.height * scale);
  // Compared before adding, since the sum itself could overflow.
  return Size{round_saturated(video.width * scale),
              height > INT_MAX - kHeaderAllowance ? INT_MAX : height + kHeaderAllowance};
}

std::optional<Size> frame_size(Size video, Size drawn) {
  if (video.width <= 0 || video.height <= 0 || drawn.width <= 0 || drawn.height <= 0) return std::nullopt;
  const double scale = std::min({static_cast<double>(drawn.width) / video.width,
                                 static_cast<double>(drawn.height) / video.height, 1.0});
  // At least one pixel remains: a 4000x10 video drawn in 100x100 scales by 0.025, and its height
  // of 0.25 would round to 0.
  return Size{std::max(round_saturated(video.width * scale), 1), std::max(round_saturated(video.height * scale), 1)};
}

std::optional<Point> map_to_video(Point p, const View& v) {
  if (v.picture_width <= 0 || v.picture_height <= 0 || v.video_width <= 0 || v.video_height <= 0) {
    return std::nullopt;
  }
  const double sx = static_cast<double>(v.picture_width) / v.video_width;
  const double sy = static_cast<double>(v.picture_height) / v.video_height;
  // std::min would return a NaN first argument, so that case is handled apart.
  const double scale = std::isnan(sx) ? sy : std::min(sx, sy);
  const double shown_w = scale * v.video_width;
  const double shown_h = scale * v.video_height;
  // The picture is centred between bars. A 100x100 video in a 400x300 picture is shown at 300x300
  // with bars of 50, so x = 200 gives 0.5 and x = 20 gives -0.1, outside the video.
  return Point{(p.x - (v.picture_width - shown_w) / 2) / shown_w,
               (p.y - (v.picture_height - shown_h) / 2) / shown_h};
}

}  // namespace mirror::window
