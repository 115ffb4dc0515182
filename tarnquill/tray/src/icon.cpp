/*
 * Draws the icon by sampling each pixel at 16 points and asking, for each point, which shape it
 * falls in. Points outside the rounded body count only towards transparency; the others add a grey
 * level to the pixel's average.
 */
#include "daemon/tray/icon.hpp"

#include <algorithm>
#include <cmath>

namespace tarnquill::icon {

namespace {

constexpr int kLight = 237;
constexpr int kRim = 51;
constexpr int kDark = 10;

// Signed distance to a rectangle of half-size (hx + r, hy + r) around (64, 64) with corners
// rounded to radius r.
double rounded_box(double x, double y, double hx, double hy, double r) {
  // With half-sizes 34 and radius 26 the edge lies 60 units from the centre, so the body spans 4
  // to 124; negative results are inside.
  const double ax = std::abs(x - 64) - hx;
  const double ay = std::abs(y - 64) - hy;
  return std::min(std::max(ax, ay), 0.0) + std::hypot(std::max(ax, 0.0), std::max(ay, 0.0)) - r;
}

bool light(double x, double y, double d_screen) {
  const bool bar = (std::abs(y - 96) <= 2.5 && x >= 57 && x <= 71) || std::hypot(x - 57, y - 96) <= 2.5 ||
                   std::hypot(x - 71, y - 96) <= 2.5;
  const bool outline = std::abs(d_screen) <= 2.5;
  const bool camera = std::hypot(x - 64, y - 28) <= 2.5;
  return bar || outline || camera;
}

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

std::vector<std::uint8_t> render(std::uint32_t size) {
  std::vector<std::uint8_t> out;
  if (size == 0) return out;
  out.reserve(static_cast<std::size_t>(size) * size * 4);
  // Size 0 has returned by now, so this cannot divide by zero.
  const double unit = 128.0 / size;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      int n = 0;
      double sum = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double Y = ((sy + 0.5) * 0.25 + y) * unit;
          const double X = ((sx + 0.5) * 0.25 + x) * unit;
          const double d_body = rounded_box(X, Y, 34, 34, 26);
          if (d_body > 0) continue;
          const double d_screen = rounded_box(X, Y, 15, 37, 9);
          ++n;
          sum += light(X, Y, d_screen) ? kLight : d_body > -2 ? kRim : kDark;
        }
      }
      if (n == 0) {
        out.insert(out.end(), {0, 0, 0, 0});
        continue;
      }
      // Averaged over the n points inside only, so edge pixels do not darken; coverage goes into
      // alpha, where 8 of 16 points give 127.5, rounded to 128.
      const std::uint8_t grey = to_byte(sum / n);
      out.insert(out.end(), {grey, grey, grey, to_byte(n * 0.0625 * 255)});
    }
  }
  return out;
}

}  // namespace tarnquill::icon
