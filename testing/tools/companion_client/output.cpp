/*
 * Writes event lines whole, even from several threads, and quotes values so that a line can be
 * split at spaces and "=".
 */
#include "output.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

namespace companion_client {

namespace {

std::mutex out_mutex;

}  // namespace

void emit(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << '\n' << std::flush;
}

std::string value_text(std::string_view v) {
  // An empty value is quoted too, as "", so that it stays visible.
  const bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative and pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '=';
  });
  if (plain) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace companion_client
