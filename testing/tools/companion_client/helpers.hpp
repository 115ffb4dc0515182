/*
 * Declares free functions and an incremental digest: Sha256 takes data through successive update
 * calls, and hex then ends it.
 */
#pragma once
// Small helpers: hex, random bytes, SHA-256, rates.
#include "common.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace companion_client {

std::string to_hex(std::string_view bytes);
// Gives nullopt for an odd length or a non-hex character, and an empty string for empty input.
std::optional<std::string> from_hex(std::string_view hex);
std::string lower(std::string text);
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Owning the context this way makes Sha256 movable but not copyable.
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

double since(Clock::time_point start);
std::uint64_t per_second(std::uint64_t bytes, double seconds);

}  // namespace companion_client
