/*
 * Renders the icon at each theme size, stores it as PNG and makes the result visible to GTK's icon
 * lookup. ensure_in_display_theme asks the display's theme first and calls write_theme only when
 * the icon is absent; write_theme makes each size's folder and leaves the file to write_png.
 * Errors travel back as text, an empty string meaning success, and the first one stops the
 * remaining sizes.
 */
#include "daemon/tray/icon_files.hpp"

#include "daemon/tray/icon.hpp"

#include "base/log.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <system_error>

namespace tarnquill::icon {

namespace {

auto& log = base::log::target("tarnquill::daemon");

std::string write_png(const std::filesystem::path& file, std::uint32_t size) {
  auto pixels = render(size);
  const int side = static_cast<int>(size);
  // The pixbuf borrows the pixels without copying them, so `pixels` must outlive it. Rows are
  // packed RGBA, four bytes a pixel: at size 16 the stride is 64.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
                                               nullptr, nullptr);
  // A file written whole under another name replaces the old one at once: a window looking it up
  // meanwhile never reads half of it.
  const auto partial = file.string() + ".tmp";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = fmt::format("{}: {}", partial, error ? error->message : "not saved");
    if (error) g_error_free(error);
    return text;
  }
  std::error_code ec;
  // Both names lie in one folder, so the rename stays within a file system and can replace an
  // existing file.
  std::filesystem::rename(partial, file, ec);
  return ec ? fmt::format("{}: {}", file.string(), ec.message()) : std::string();
}

}  // namespace

std::string write_theme(const std::filesystem::path& icons) {
  for (const auto size : kThemeSizes) {
    const auto folder = icons / "hicolor" / fmt::format("{0}x{0}", size) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fmt::format("{}: {}", folder.string(), ec.message());
    if (auto failed = write_png(folder / (std::string(kAppIconName) + ".png"), size); !failed.empty()) return failed;
  }
  return {};
}

void ensure_in_display_theme() {
  if (!gtk_is_initialized() && !gtk_init_check()) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
  if (gtk_icon_theme_has_icon(theme, kAppIconName)) return;
  // Not "icons": without XDG_RUNTIME_DIR the notification icons fall back to the cache's folder of that name.
  const auto icons = std::filesystem::path(g_get_user_cache_dir()) / "tarnquill" / "icon-theme";
  if (auto failed = write_theme(icons); !failed.empty()) {
    TQ_WARN(log, "application icon not written: " + failed);
    return;
  }
  // Reached only with all sizes written, so the theme is not pointed at a partial set.
  gtk_icon_theme_add_search_path(theme, icons.c_str());
}

}  // namespace tarnquill::icon
