#pragma once
// The text lookup: every user-visible GUI text is written in Russian where it is used and
// passes through `tr` or `trf` when it is shown; English comes from one embedded table.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace config::i18n {

enum class Language : std::uint8_t { Russian = 1, English = 2 };

// Looked up by string_view, so a lookup copies nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using Table = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// "ru" and "en" choose that language; anything else follows the locale (Russian without one).
void set_language(std::string_view setting, const std::optional<std::string>& locale);
// The first usable of LC_ALL, LC_MESSAGES and LANG (set, valid UTF-8, not empty, not C/POSIX).
std::optional<std::string> system_locale();
// Every locale but one starting with "ru" (any case) selects English.
bool locale_prefers_english(std::string_view locale);

// The text to show for a Russian source text: its English counterpart when the language is
// English and the table holds it, else the text itself.
std::string_view tr(std::string_view text);

// Fills each "{}" of the looked-up text with the next argument; extra "{}" stay, extra
// arguments are ignored, inserted text is never scanned.
std::string fill(std::string_view text, std::span<const std::string> args);

template <class... Args>
std::string trf(std::string_view text, const Args&... args) {
  const std::string shown[] = {fmt::format("{}", args)..., std::string()};
  return fill(tr(text), std::span<const std::string>(shown, sizeof...(Args)));
}

// The embedded table, built once at the first English lookup.
const Table& load_table();
// Rows "Russian<TAB>English"; blank lines, "#" lines and lines without a TAB are skipped.
Table parse_table(std::string_view text);
// Replaces each backslash-n pair with a line feed.
std::string unescape(std::string_view text);

// The embedded table's text.
extern const std::string_view TRANSLATIONS;

}  // namespace config::i18n
