#pragma once
// The command-level error: a message and a chain of causes, outermost first,
// and the "Error: ... Caused by:" report printed when a command fails.
#include <concepts>
#include <string>
#include <vector>

namespace base {

// A module error shows one display text and may name the errors that caused it.
template <class E>
concept ModuleError = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

class Error {
public:
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  template <ModuleError E>
  static Error from(const E& e) {
    return Error(e.display(), e.causes());
  }

  // Wraps this error under an outer phrase such as "reading /path".
  Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The text written to standard error after a failed command, ending in a line feed.
std::string format_report(const Error& error);

// The error's text and each cause's on one line, joined by ": ", as a log line shows it.
template <ModuleError E>
std::string one_line(const E& error) {
  std::string text = error.display();
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

}  // namespace base
