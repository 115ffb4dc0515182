/*
 * Chooses the language of the interface and looks texts up in it. set_language reduces the setting
 * and the locale to one atomic value, which tr reads at each lookup. The Russian text is itself
 * the key, so Russian needs no table and a missing row falls back to the key. parse_table
 * unescapes both columns, so keys match source texts that hold real line feeds.
 */
#include "config/i18n.hpp"

#include "base/text.hpp"

#include <atomic>
#include <cstdlib>

namespace config::i18n {

namespace {

// 0 until a language is chosen (shown as Russian), then a Language value. A lookup racing a
// change sees the old or the new language, never anything else.
std::atomic<std::uint8_t> LANGUAGE{0};

bool usable_locale(const char* value) {
  if (!value || !*value) return false;
  const std::string_view v(value);
  // Only these exact names are refused: "C.UTF-8" passes and then selects English.
  return base::is_valid_utf8(v) && v != "C" && v != "POSIX";
}

}  // namespace

bool locale_prefers_english(std::string_view locale) {
  if (locale.size() < 2) return true;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return !(lower(locale[0]) == 'r' && lower(locale[1]) == 'u');
}

std::optional<std::string> system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (usable_locale(value)) return std::string(value);
  }
  return std::nullopt;
}

void set_language(std::string_view setting, const std::optional<std::string>& locale) {
  Language language;
  if (setting == "ru") {
    language = Language::Russian;
  } else if (setting == "en") {
    language = Language::English;
  } else {
    language = locale && locale_prefers_english(*locale) ? Language::English : Language::Russian;
  }
  // Relaxed order is enough, as no other data is published through this value; the table has its
  // own one-time initialisation.
  LANGUAGE.store(static_cast<std::uint8_t>(language), std::memory_order_relaxed);
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Table parse_table(std::string_view text) {
  Table table;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, npos + 1 would wrap to 0 and the last line would be parsed forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::trim(line).empty() || line.front() == '#') continue;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // A later row replaces an earlier one with the same Russian text.
    table.insert_or_assign(unescape(line.substr(0, tab)), unescape(line.substr(tab + 1)));
  }
  return table;
}

const Table& load_table() {
  static const Table table = parse_table(TRANSLATIONS);
  return table;
}

std::string_view tr(std::string_view text) {
  if (LANGUAGE.load(std::memory_order_relaxed) != static_cast<std::uint8_t>(Language::English)) return text;
  const auto& table = load_table();
  // A hit points into the static table; a miss returns the caller's own view, valid only as long
  // as the caller's text.
  if (const auto it = table.find(text); it != table.end()) return it->second;
  return text;
}

std::string fill(std::string_view text, std::span<const std::string> args) {
  std::string out;
  std::size_t next = 0;
  while (true) {
    const auto at = text.find("{}");
    if (at == std::string_view::npos) break;
    out += text.substr(0, at);
    // With the single argument "3", "{} of {}" becomes "3 of {}".
    out += next < args.size() ? std::string_view(args[next++]) : std::string_view("{}");
    text.remove_prefix(at + 2);
  }
  out += text;
  return out;
}

}  // namespace config::i18n
