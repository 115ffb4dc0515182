#pragma once
// The application's icon, drawn at any size from a few shapes on a 128-unit design grid, so no
// image file has to ship with the program.
#include <cstdint>
#include <vector>

namespace tarnquill::icon {

// size × size pixels, rows from the top, each pixel R, G, B, A (not premultiplied); empty for 0.
std::vector<std::uint8_t> render(std::uint32_t size);

}  // namespace tarnquill::icon
