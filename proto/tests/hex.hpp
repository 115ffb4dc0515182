/*
 * Turns hex text into bytes and back, so tests can state frames readably and compare them as
 * strings.
 */
#pragma once
#include "proto/messages.hpp"

#include <fmt/format.h>

#include <cctype>
#include <span>
#include <string>
#include <string_view>

namespace test_support {

// "B2 01 00" as bytes; spaces are ignored.
inline proto::Bytes from_hex(std::string_view hex) {
  proto::Bytes out;
  std::string digits;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  // Digits are paired after spaces are dropped; an odd last digit is ignored, so "B2 0" gives only
  // B2.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return out;
}

}  // namespace test_support
