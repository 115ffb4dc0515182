/*
 * Prepares the look of the settings window in two separate steps. install_fonts copies the
 * embedded fonts to disk, because fontconfig is given a directory to scan, and registers that
 * directory; install_css then loads the stylesheet for the whole display and asks GTK for its dark
 * variant. The two meet only in the family names the stylesheet uses. Neither step reports failure
 * to its caller: a font problem leaves text to the fallback families in the rules, and a missing
 * display leaves GTK's own look.
 */
#include "settings/style.hpp"

#include "base/log.hpp"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>

#include <fstream>
#include <system_error>

namespace tarnquill::style {

namespace {

auto& log = base::log::target("tarnquill::style");

// The application priority of GTK's style providers.
constexpr guint kPriority = 600;

// Sets the settings object's colour-scheme property to "dark" when this GTK has one.
bool set_dark_scheme(GObject* settings) {
  // The property is looked up at run time, so the same program works with a GTK that lacks it. A
  // false result sends install_css to the older boolean setting.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "gtk-interface-color-scheme");
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return false;
  GEnumClass* values = G_PARAM_SPEC_ENUM(spec)->enum_class;
  // Finding the value by its nick avoids naming an enum constant that older GTK headers don't
  // have.
  const GEnumValue* dark = g_enum_get_value_by_nick(values, "dark");
  if (!dark) return false;
  g_object_set(settings, "gtk-interface-color-scheme", dark->value, nullptr);
  return true;
}

}  // namespace

// Outlines are inset box shadows with `border: none`, so they take no layout space and follow the
// rounded corners. Order matters between rules of equal specificity, where the later one wins: a
// selected sidebar row under the pointer gets 0.08 opacity from `:selected`, not 0.06 from
// `:hover`, and a pressed plain button gets 0.1 from `:active`. Keep those state rules after
// `:hover`. Spacing in em follows the font size, so `.code` adds about 6 px (34 × 0.18) after each
// character. `tooltip.background` is unscoped because a tooltip is a surface of its own, which
// needn't carry the window's class.
const std::string_view STYLESHEET = R"css(
window.tarnquill {
  font-family: "Inter", sans-serif;
  font-size: 14px;
  letter-spacing: -0.01em;
  color: #d1e4fa;
  background: #05060f;
}
.tarnquill headerbar {
  background: #05060f;
  border: none;
  box-shadow: inset 0 -1px rgba(186, 215, 247, 0.06);
  min-height: 48px;
  color: #d1e4fa;
}
.tarnquill headerbar .title { font-weight: 500; font-size: 15px; }
.tarnquill headerbar button {
  border-radius: 8px;
  background: transparent;
  color: #c7d3ea;
}
.tarnquill headerbar button:hover { background: rgba(186, 214, 247, 0.06); color: #ffffff; }
.tarnquill .sidebar {
  background: #05060f;
  box-shadow: inset -1px 0 rgba(186, 215, 247, 0.06);
}
.tarnquill .brand { font-weight: 500; font-size: 16px; color: #d1e4fa; }
.tarnquill stacksidebar,
.tarnquill stacksidebar list {
  background: transparent;
  border: none;
}
.tarnquill stacksidebar row {
  padding: 8px 14px;
  margin: 2px 12px;
  border-radius: 8px;
  color: #c7d3ea;
  font-size: 14px;
  transition: background-color 160ms ease, color 160ms ease;
}
.tarnquill stacksidebar row:hover { background: rgba(186, 214, 247, 0.06); color: #ffffff; }
.tarnquill stacksidebar row:selected { background: rgba(186, 214, 247, 0.08); color: #ffffff; }
.tarnquill .page { padding: 28px 36px; }
.tarnquill .page-title {
  font-family: "Manrope", "Inter", sans-serif;
  font-weight: 500;
  font-size: 26px;
  letter-spacing: -0.03em;
  color: #d8ecf8;
}
.tarnquill .eyebrow {
  font-family: "JetBrains Mono", monospace;
  font-size: 12px;
  letter-spacing: 0.1em;
  color: #c7d3ea;
}
.tarnquill .muted { color: #9da7ba; font-size: 14px; }
.tarnquill .error { color: #f2687e; }
.tarnquill .success { color: #3fbfa8; }
.tarnquill .mono {
  font-family: "JetBrains Mono", monospace;
  font-size: 12px;
  color: #9da7ba;
  letter-spacing: 0.02em;
}
.tarnquill .code {
  font-family: "JetBrains Mono", monospace;
  font-size: 34px;
  letter-spacing: 0.18em;
  color: #d8ecf8;
}
.tarnquill .card {
  background: transparent;
  border: none;
  border-radius: 12px;
  padding: 16px 20px;
  box-shadow: inset 0 0 0 1px rgba(186, 215, 247, 0.08);
}
.tarnquill .setting-row {
  padding-top: 8px;
  box-shadow: inset 0 1px rgba(186, 215, 247, 0.06);
}
.tarnquill .dot {
  min-width: 7px;
  min-height: 7px;
  border-radius: 4px;
  background: #2f343e;
}
.tarnquill .dot.on { background: #269684; }
.tarnquill button.v-btn {
  border-radius: 8px;
  padding: 5px 12px;
  min-height: 0;
  border: none;
  font-weight: 500;
  font-size: 14px;
  background: transparent;
  color: #d1e4fa;
  box-shadow: inset 0 0 0 1px rgba(186, 215, 247, 0.14);
  transition: background-color 160ms ease, color 160ms ease, box-shadow 160ms ease;
}
.tarnquill button.v-btn:hover { background: rgba(186, 214, 247, 0.06); color: #ffffff; }
.tarnquill button.v-btn:active { background: rgba(186, 214, 247, 0.1); }
.tarnquill button.v-btn:disabled { opacity: 0.5; }
.tarnquill button.v-btn.primary { background: #663af3; color: #ffffff; box-shadow: none; }
.tarnquill button.v-btn.primary:hover { background: #7350f5; }
.tarnquill button.v-btn.danger {
  background: transparent;
  color: #f2687e;
  box-shadow: inset 0 0 0 1px rgba(242, 104, 126, 0.3);
}
.tarnquill button.v-btn.danger:hover { background: rgba(242, 104, 126, 0.08); }
.tarnquill .segmented {
  border-radius: 8px;
  padding: 3px;
  background: transparent;
  box-shadow: inset 0 0 0 1px rgba(186, 215, 247, 0.1);
}
.tarnquill .segmented button {
  border: none;
  border-radius: 6px;
  background: transparent;
  color: #c7d3ea;
  box-shadow: none;
  padding: 6px 14px;
  transition: background-color 160ms ease, color 160ms ease;
}
.tarnquill .segmented button:hover { background: rgba(186, 214, 247, 0.06); color: #ffffff; }
.tarnquill .segmented button:checked { background: rgba(186, 214, 247, 0.08); color: #ffffff; }
.tarnquill entry,
.tarnquill spinbutton {
  background: transparent;
  border: none;
  border-radius: 6px;
  color: #ffffff;
  box-shadow: inset 0 0 0 1px rgba(186, 215, 247, 0.14);
  min-height: 34px;
}
.tarnquill entry:focus-within,
.tarnquill spinbutton:focus-within { box-shadow: inset 0 0 0 1px #d1e4fa; }
.tarnquill spinbutton button { background: transparent; color: #9da7ba; border: none; box-shadow: none; }
.tarnquill spinbutton button:hover { color: #ffffff; }
.tarnquill entry text placeholder { color: #9da7ba; }
.tarnquill switch {
  background: rgba(186, 214, 247, 0.12);
  border: none;
  border-radius: 999px;
}
.tarnquill switch:checked { background: #663af3; }
.tarnquill switch slider {
  background: #ffffff;
  border-radius: 999px;
  border: none;
  box-shadow: none;
}
.tarnquill checkbutton check {
  border-radius: 6px;
  background: rgba(186, 214, 247, 0.06);
  box-shadow: inset 0 0 0 1px rgba(186, 215, 247, 0.24);
}
.tarnquill checkbutton check:checked { background: #663af3; color: #ffffff; box-shadow: none; }
.tarnquill scrollbar { background: transparent; border: none; padding: 0 2px; }
.tarnquill scrollbar slider {
  background: #ffffff;
  border-radius: 2px;
  min-width: 3px;
  min-height: 24px;
  margin: 0;
}
.tarnquill scrollbar button { min-width: 0; min-height: 0; padding: 0; border: none; -gtk-icon-size: 0; }
.tarnquill tooltip,
tooltip.background {
  background: rgba(5, 6, 15, 0.97);
  border-radius: 6px;
  color: #d1e4fa;
  box-shadow: inset 0 1px rgba(216, 236, 248, 0.2), inset 0 0 0 1px rgba(199, 211, 234, 0.08);
}
.tarnquill .qr { background: #ffffff; border-radius: 12px; padding: 14px; }
.tarnquill .version {
  font-family: "JetBrains Mono", monospace;
  font-size: 12px;
  letter-spacing: 0.04em;
  color: #9da7ba;
}
.tarnquill .dev-badge {
  font-family: "JetBrains Mono", monospace;
  font-size: 10px;
  letter-spacing: 0.1em;
  color: #b9a6ff;
  background: rgba(102, 58, 243, 0.16);
  border-radius: 4px;
  padding: 2px 6px;
}
)css";

// GLib takes XDG_CACHE_HOME when it is set and otherwise ~/.cache, giving for example
// ~/.cache/tarnquill/fonts.
std::filesystem::path font_dir() {
  return std::filesystem::path(g_get_user_cache_dir()) / "tarnquill" / "fonts";
}

// Can be repeated at every start: files already in place are kept, while the registration is made
// anew because it lasts only for this process. One font that fails is logged and the others still
// go ahead.
void install_fonts(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  for (const auto& font : fonts()) {
    const auto path = dir / font.file;
    // For a missing file file_size returns the largest uintmax_t and sets `ec`, so the font is
    // written. The size is compared first because that call is what fills `ec`; a successful call
    // clears an error left by the previous font.
    if (std::filesystem::file_size(path, ec) == font.data.size() && !ec) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(font.data.data()), static_cast<std::streamsize>(font.data.size()));
    // Closing flushes the buffer, so a full disk shows up in the stream state tested next. A
    // failed open is caught there too, since its fail bit stays set through the write.
    out.close();
    if (!out) {
      TQ_WARN(log, fmt::format("font {}: {}", font.file, std::error_code(errno, std::generic_category()).message()));
    }
  }
  const auto text = dir.string();
  // fontconfig takes a C string, which would end at an embedded NUL and name a different
  // directory.
  if (text.find('\0') != std::string::npos) return;
  // The null configuration means fontconfig's current one. The fonts are added as application
  // fonts, so the user's own font set-up is untouched.
  if (!FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(text.c_str()))) {
    TQ_WARN(log, fmt::format("fontconfig didn't take {}", text));
  }
}

void install_fonts() { install_fonts(font_dir()); }

void install_css() {
  thread_local bool installed = false;
  if (installed) return;
  installed = true;
  auto display = Gdk::Display::get_default();
  if (!display) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(std::string(STYLESHEET));
  // The display keeps its own reference to the provider, so the local pointer may go. At this
  // priority the rules override the theme's but still yield to the user's own gtk.css.
  Gtk::StyleContext::add_provider_for_display(display, provider, kPriority);
  auto settings = Gtk::Settings::get_default();
  if (!settings) return;
  // Only one of the two switches is set: the boolean is the fallback for a GTK without the
  // colour-scheme property.
  if (!set_dark_scheme(G_OBJECT(settings->gobj()))) settings->property_gtk_application_prefer_dark_theme() = true;
}

}  // namespace tarnquill::style
