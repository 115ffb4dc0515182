#pragma once
// Window sizing from the video and the monitor, and the mapping of picture points onto
// the video frame with the letterbox bars removed.
#include <optional>

namespace mirror::window {

// Room left for the header bar above the picture.
inline constexpr int kHeaderAllowance = 46;
inline constexpr int kFallbackMonitorWidth = 1920;
inline constexpr int kFallbackMonitorHeight = 1080;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The window's default size for a video of `video` on a monitor of `monitor`: the video
// scaled to fit 85 % of the monitor (never enlarged) plus the header bar. Nothing when the
// video has no size yet.
std::optional<Size> default_size(Size video, Size monitor);

// The size decoded frames are scaled to before they become textures: the video shrunk to
// fit the device pixels it is drawn on (never enlarged), so the main thread uploads and draws
// no more pixels than it shows. Nothing while either size is unknown.
std::optional<Size> frame_size(Size video, Size drawn);

struct Point {
  double x = 0;
  double y = 0;
};

// The picture widget's size and the video's intrinsic size.
struct View {
  int picture_width = 0;
  int picture_height = 0;
  int video_width = 0;
  int video_height = 0;
};

// (0, 0) is the video's top-left corner, (1, 1) its bottom-right; points on the bars map
// outside [0, 1]. Nothing when any size is not positive.
std::optional<Point> map_to_video(Point picture_point, const View& view);

}  // namespace mirror::window
