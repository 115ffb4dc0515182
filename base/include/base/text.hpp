#pragma once
// How received bytes and texts are shown inside error messages.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Bytes as UTF-8 text, each invalid sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The text between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// Text from outside (the network, the phone) with control characters escaped as \xNN or
// \u{NN}, so it cannot steer the terminal it is printed on.
std::string printable(std::string_view text);

// How many bytes of a text from outside one log line shows.
inline constexpr std::size_t kLogTextBytes = 256;

// Text from outside (an id, a name, a serial, a D-Bus argument) cut for a log line: at most
// `max_bytes` bytes (never fewer than the mark), ending in "…" when cut, and never cut inside a
// UTF-8 character. A peer's megabyte id would otherwise become a megabyte of log per attempt.
std::string cut_for_log(std::string_view text, std::size_t max_bytes = kLogTextBytes);

// Each byte's decimal value, ", "-separated, between square brackets.
std::string byte_list(std::string_view bytes);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view text);

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace base
