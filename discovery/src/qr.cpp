/*
 * Makes the random credentials for pairing by QR code and renders them. qr_credentials draws a
 * service name and a password from SecureBytes through random_string; QrCredentials then puts them
 * into one text, which qr_modules encodes as a grid and the free qr_terminal draws with block
 * characters.
 */
#include "discovery/qr.hpp"

#include <openssl/rand.h>
#include <qrencode.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace discovery::pairing {

namespace {

// The largest multiple of the alphabet's size that fits a byte: bytes from here on are
// drawn again, so every character is equally likely.
constexpr unsigned ACCEPT_BELOW = 256 / PAIRING_ALPHABET.size() * PAIRING_ALPHABET.size();

class SecureBytes {
public:
  std::uint8_t next() {
    if (pos_ == buffer_.size()) {
      // Without a working secure source there is nothing safe to fall back to.
      if (RAND_bytes(buffer_.data(), static_cast<int>(buffer_.size())) != 1) std::abort();
      pos_ = 0;
    }
    return buffer_[pos_++];
  }

private:
  std::array<unsigned char, 64> buffer_{};
  // Starting at the end makes the first next() fill the buffer instead of handing out its initial
  // zeros.
  std::size_t pos_ = buffer_.size();
};

}  // namespace

std::string random_string(const std::function<std::uint8_t()>& next_byte, std::size_t count) {
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    unsigned b = next_byte();
    // If the alphabet had 10 characters, the limit would be 250: byte 249 gives index 9, while 250
    // to 255 are skipped and add nothing to the string.
    if (b < ACCEPT_BELOW) out.push_back(PAIRING_ALPHABET[b % PAIRING_ALPHABET.size()]);
  }
  return out;
}

QrCredentials qr_credentials() {
  SecureBytes source;
  auto next = [&source] { return source.next(); };
  QrCredentials c;
  c.service_name = "tarnquill-" + random_string(next, 8);
  c.password = random_string(next, 12);
  return c;
}

std::string QrCredentials::qr_text() const { return "WIFI:T:ADB;S:" + service_name + ";P:" + password + ";;"; }

QrModules QrCredentials::qr_matrix() const { return qr_modules(qr_text()); }

std::string QrCredentials::qr_terminal() const { return discovery::pairing::qr_terminal(qr_matrix()); }

QrModules qr_modules(std::string_view text) {
  // The encoder reads up to a terminating zero, which a string_view need not have.
  std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw std::length_error("text does not fit a QR code");
  QrModules grid;
  grid.width = code->width;
  grid.modules.reserve(static_cast<std::size_t>(code->width * code->width));
  // Bit 0 holds the module's colour, 1 for dark; the other bits are libqrencode's own flags.
  for (int i = 0; i < code->width * code->width; ++i) grid.modules.push_back(code->data[i] & 1);
  return grid;
}

// Light modules are drawn and dark ones left blank, two rows to a line of text. A 21-module grid
// has side 29 with its margins, hence 15 lines; the last one's lower half lies outside and stays
// blank.
std::string qr_terminal(const QrModules& grid) {
  constexpr int QUIET = 4;
  const int side = grid.width + 2 * QUIET;
  auto lit = [&](int x, int y) {
    if (y >= side) return false;
    int gx = x - QUIET, gy = y - QUIET;
    if (gx < 0 || gy < 0 || gx >= grid.width || gy >= grid.width) return true;
    return !grid.dark(gx, gy);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < side; ++x) {
      bool upper = lit(x, y), lower = lit(x, y + 1);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  return out;
}

}  // namespace discovery::pairing
