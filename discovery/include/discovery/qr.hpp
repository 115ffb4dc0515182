#pragma once
// Credentials for pairing by QR code, and the QR code itself as a module grid and as a
// half-block picture for a terminal.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace discovery::pairing {

inline constexpr std::string_view PAIRING_ALPHABET = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ23456789";

// A module grid without quiet zone, rows top to bottom, each left to right; true is dark.
struct QrModules {
  int width = 0;
  std::vector<bool> modules;
  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * width + x)]; }
};

struct QrCredentials {
  std::string service_name;
  std::string password;

  std::string qr_text() const;
  QrModules qr_matrix() const;
  std::string qr_terminal() const;
};

// Each character uniform over the alphabet; `next_byte` is the random source.
std::string random_string(const std::function<std::uint8_t()>& next_byte, std::size_t count);

// Fresh credentials from the cryptographically secure random source.
QrCredentials qr_credentials();

// Level M, smallest version, the encoder's choice of modes and mask.
QrModules qr_modules(std::string_view text);

// Quiet zone of 4, colours inverted (light is drawn), two module rows per line.
std::string qr_terminal(const QrModules& grid);

}  // namespace discovery::pairing
