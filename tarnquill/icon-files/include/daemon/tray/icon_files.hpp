#pragma once
// The drawn icon as PNG files of an icon theme, for the desktop entry and the windows: installed
// with the program, or written under the cache by a copy run from where it was built.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace tarnquill::icon {

inline constexpr const char* kAppIconName = "space.orvel.TarnQuill";
// The hicolor sizes a desktop asks for, from the panel's to the application grid's.
inline constexpr std::uint32_t kThemeSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// Writes `icons`/hicolor/NxN/apps/space.orvel.TarnQuill.png for every size; the text of the
// first failure, or empty.
std::string write_theme(const std::filesystem::path& icons);

// The desktop's icon theme has our icon when the program is installed; otherwise it is written
// under the user's cache and that folder joins the display's theme search path. Before the first
// window; does nothing without a display.
void ensure_in_display_theme();

}  // namespace tarnquill::icon
