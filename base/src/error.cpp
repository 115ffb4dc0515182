/*
 * Grows an error outwards and prints it as a report. Each `context()` makes its text the headline
 * and puts the former headline at the front of the causes, so they run from the latest wrapping
 * down to the root.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace base {

Error Error::context(std::string outer) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

namespace {

// Writes one cause, continuing extra lines at the column where its text began.
void append_cause(std::string& out, std::string_view head, std::string_view text, std::size_t indent) {
  out += head;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto end = text.find('\n', start);
    if (!first) out.append(indent, ' ');
    out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    first = false;
  }
}

}  // namespace

std::string format_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_cause(out, "    ", causes.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // A five-wide index plus ": " fills seven columns, as in "    0: ", hence the indent of 7 for
    // continued lines.
    append_cause(out, fmt::format("{:>5}: ", i), causes[i], 7);
  }
  return out;
}

}  // namespace base
