#pragma once
// Event lines on standard output: an event word, then key=value pairs; a value with a space,
// quote, backslash, "=" or control character is written as a JSON string.
#include <concepts>
#include <cstdio>
#include <string>
#include <string_view>

namespace companion_client {

// Writes one whole line; lines of concurrent writers never interleave.
void emit(const std::string& line);

std::string value_text(std::string_view v);

class Line {
 public:
  explicit Line(std::string_view event) : text_(event) {}
  Line& operator()(std::string_view key, std::string_view value) {
    text_.append(" ").append(key).append("=").append(value_text(value));
    return *this;
  }
  Line& operator()(std::string_view key, const std::string& value) { return (*this)(key, std::string_view(value)); }
  Line& operator()(std::string_view key, const char* value) { return (*this)(key, std::string_view(value)); }
  template <std::integral T>
  Line& operator()(std::string_view key, T value) {
    text_.append(" ").append(key).append("=").append(std::to_string(value));
    return *this;
  }
  Line& seconds(std::string_view key, double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    text_.append(" ").append(key).append("=").append(buf);
    return *this;
  }
  void print() const { emit(text_); }

 private:
  std::string text_;
};

}  // namespace companion_client
