// Hex, SHA-256, the secure random source and the self-signed certificate, on OpenSSL 3.
#include "phone_link/identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

namespace phone_link {

namespace {

// The free function is a template argument, so the deleter carries no state and each alias below
// names its type's own OpenSSL free call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using KeyInfo = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// The reason of the last OpenSSL failure, with the step that failed in front.
std::string failure(std::string_view step) {
  // ERR_get_error takes one entry off the thread's error queue and gives 0 when it is empty; the
  // text is then the step alone, such as "signing".
  std::string text(step);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  // Entries left in the queue would otherwise turn up in the text of a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  return text;
}

// Runs one of OpenSSL's i2d encoders. Given a null output pointer, the encoder allocates the
// buffer itself and returns its length, or zero or less on failure; the bytes are copied out and
// the buffer goes back to OpenSSL's allocator.
template <class F>
base::Result<Bytes, std::string> to_der(F&& encode, std::string_view step) {
  unsigned char* out = nullptr;
  const int len = encode(&out);
  if (len <= 0) return base::unexpected(failure(step));
  Bytes bytes(out, out + len);
  OPENSSL_free(out);
  return bytes;
}

}  // namespace

// Appends to what `out` already holds, two lowercase digits a byte, high half first: 0x3c gives
// '3' (0x3c >> 4 = 3), then 'c' (0x3c & 0x0f = 12).
void push_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The result type has no room for an error, so a failing digest ends the process rather than
  // yield a wrong hash. On success `len` is 32, which makes 64 hex digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  std::string out;
  push_hex({digest, len}, out);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Bytes random_bytes(std::size_t n) {
  Bytes bytes(n);
  // Without a working random source no secret can be made; going on would be worse.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) std::abort();
  return bytes;
}

// Makes a P-256 key and a certificate signed with that same key, both returned as DER. The smart
// pointers free whatever exists when a step fails.
base::Result<SelfSigned, std::string> self_signed(const std::vector<std::string>& names) {
  PKey key(EVP_EC_gen("prime256v1"));
  if (!key) return base::unexpected(failure("generating the key"));

  Cert cert(X509_new());
  if (!cert) return base::unexpected(failure("creating the certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  const Bytes serial = random_bytes(16);
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()) , nullptr);
  if (!bn) return base::unexpected(failure("serial number"));
  BN_set_bit(bn, 0);  // never zero
  BN_clear_bit(bn, 127);  // positive in DER
  // The number is copied into the certificate's own serial field, so `bn` is still ours to free.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Validity does not matter to the phone, which pins the fingerprint; far enough ahead.
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650 * 3, 0, nullptr);
  // The subject belongs to the certificate and must not be freed here. It has to be filled in
  // before it is copied as the issuer below; equal names are part of being self-signed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarnquill"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return base::unexpected(failure("setting the public key"));

  Names alt(GENERAL_NAMES_new());
  for (const auto& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
    // Ownership moves inwards: the entry takes over the text, then the list takes over the entry.
    // Freeing `alt` frees them all.
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    sk_GENERAL_NAME_push(alt.get(), entry);
  }
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return base::unexpected(failure("adding the subject alternative names"));
  }
  // The signature covers all the fields set above, so it comes after the last of them. X509_sign
  // returns the signature's length, hence the test for zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return base::unexpected(failure("signing"));

  auto cert_der = to_der([&](unsigned char** out) { return i2d_X509(cert.get(), out); }, "encoding the certificate");
  if (!cert_der) return base::unexpected(std::move(cert_der).error());
  // The key is wrapped as PKCS#8 and not encrypted: the returned DER is the plain private key.
  KeyInfo info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return base::unexpected(failure("encoding the key"));
  auto key_der =
      to_der([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(info.get(), out); }, "encoding the key");
  if (!key_der) return base::unexpected(std::move(key_der).error());
  return SelfSigned{std::move(*cert_der), std::move(*key_der)};
}

}  // namespace phone_link
