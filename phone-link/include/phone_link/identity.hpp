#pragma once
// The computer's identity on the phone link: a stable id, its display name, a self-signed
// certificate with its key, and the certificate's fingerprint.
#include "base/result.hpp"
#include "phone_link/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phone_link {

using Bytes = std::vector<std::uint8_t>;

struct LinkIdentity {
  std::string id;           // 16 lowercase hex characters when made here
  std::string pc_name;
  Bytes cert_der;
  Bytes key_der;            // PKCS#8
  std::string fingerprint;  // SHA-256 of cert_der, 64 lowercase hex characters

  // Loads "link-id", "link-cert.der" and "link-key.der" from `dir`, or makes and writes a
  // new identity when any of them is missing, unreadable or damaged.
  static base::Result<LinkIdentity, LinkError> load_or_create(const std::filesystem::path& dir,
                                                              std::string pc_name);
};

// Appends each byte as two lowercase hex digits, first byte first.
void push_hex(std::span<const std::uint8_t> bytes, std::string& out);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

struct SelfSigned {
  Bytes cert_der;
  Bytes key_der;  // PKCS#8
};

// A new ECDSA P-256 key and a self-signed certificate (ECDSA with SHA-256) whose subject
// alternative names are the DNS names given. The error is the generator's reason.
base::Result<SelfSigned, std::string> self_signed(const std::vector<std::string>& names);

// Writes the key through a new file of mode 0600 beside `path`, flushed and renamed over it,
// so the key is never readable by others nor seen half-written.
base::Result<void, boost::system::error_code> write_key_file(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes);

// `n` bytes from the secure random source.
Bytes random_bytes(std::size_t n);

}  // namespace phone_link
