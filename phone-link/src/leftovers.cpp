/*
 * Clears a directory of what unfinished writes left behind and returns the paths that were
 * removed. For the identity files it asks base::remove_replace_leftovers once per file name. For
 * part files it scans the directory itself and unlinks a regular file only when its name fits the
 * strict pattern, so other files stay.
 */
#include "phone_link/leftovers.hpp"

#include "base/file.hpp"
#include "phone_link/files.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>

namespace phone_link {

namespace fs = std::filesystem;

std::vector<fs::path> remove_identity_leftovers(const fs::path& dir) {
  std::vector<fs::path> removed;
  for (const char* name : {"link-id", "link-cert.der", "link-key.der"}) {
    auto some = base::remove_replace_leftovers(dir / name);
    removed.insert(removed.end(), some.begin(), some.end());
  }
  return removed;
}

}  // namespace phone_link

namespace phone_link::files {

namespace {

// Accepts one spelling per number: "0" and "12" pass, "07" does not. Values beyond 64 bits make
// from_chars report an error and are refused.
bool is_decimal_id(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return error == std::errc{} && end == digits.data() + digits.size();
}

// A name safe_file_name gives keeps every step of it as it is.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_BYTES || name.starts_with('.')) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return sanitize_chars(name) == name && truncate_chars(name, MAX_NAME_CHARS) == name;
}

}  // namespace

bool is_part_file_name(std::string_view file_name) {
  constexpr std::string_view suffix = ".part";
  if (!file_name.starts_with('.') || !file_name.ends_with(suffix)) return false;
  const auto middle = file_name.substr(1, file_name.size() - 1 - suffix.size());
  // The last dot splits name from id, because the name may hold dots itself: ".photo.jpg.12.part"
  // gives "photo.jpg" and "12".
  const auto dot = middle.rfind('.');
  if (dot == std::string_view::npos) return false;
  return is_safe_name(middle.substr(0, dot)) && is_decimal_id(middle.substr(dot + 1));
}

std::vector<fs::path> remove_part_leftovers(const fs::path& dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  // A directory that can't be opened yields an empty list. An error midway ends the scan but keeps
  // the paths already removed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // is_regular_file follows links, so symlinks are ruled out first.
    if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    if (!is_part_file_name(it->path().filename().string())) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace phone_link::files
