#pragma once
// The settings window's look: the embedded dark stylesheet and the fonts it names, which are
// written to the user's cache directory and handed to fontconfig.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace tarnquill::style {

struct Font {
  std::string_view file;
  std::span<const unsigned char> data;
};

// The fonts built into the program, in the order they are written.
std::span<const Font> fonts();

// The stylesheet; every rule but the global tooltip one is scoped under the class "tarnquill".
extern const std::string_view STYLESHEET;

// The user cache directory's "tarnquill/fonts".
std::filesystem::path font_dir();

// Writes every font missing from `dir` or of another size there, then registers `dir` with
// fontconfig. Must run before the first text layout, so Pango's font map sees the fonts.
void install_fonts(const std::filesystem::path& dir);
void install_fonts();

// The stylesheet and the dark scheme on the default display, once per thread. GTK thread only.
void install_css();

}  // namespace tarnquill::style
