/*
 * Compares dotted version texts number by number, so "1.10" is newer than "1.9". A part that is
 * not a plain number counts as 0.
 */
#include "update/version.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace update {

namespace {

// Written out because neither from_chars (no "+") nor strtoull (white space, "-") reads a part
// the way the comparison needs.
std::uint64_t part_value(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 1844674407370955161 may still take a 5, which gives
    // the maximum, but a 6 makes the whole part 0.
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> parts(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = text.find('.');
    // Without a dot this takes the rest of the text. "1..2" gives 1, 0, 2.
    out.push_back(part_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_newer(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  const auto pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // A missing part counts as 0, so "1.2" and "1.2.0" are equal and neither is newer.
    const auto x = i < pa.size() ? pa[i] : 0;
    const auto y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace update
