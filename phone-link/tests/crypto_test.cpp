/*
 * Checks the link's hex and digest helpers against fixed values, then parses a freshly generated
 * certificate and key back with OpenSSL, so the DER output is judged by an independent reader
 * rather than by the code that wrote it.
 */
#include "phone_link/identity.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace phone_link {
namespace {

TEST(Hex, TwoLowercaseDigitsPerByteInOrder) {
  // Starting from "x" shows that push_hex appends instead of overwriting; 0x0f must become "0f",
  // keeping its leading zero.
  std::string out = "x";
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0};
  push_hex(bytes, out);
  EXPECT_EQ(out, "x000fa0");
  EXPECT_EQ(sha256_hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SelfSigned, P256CertificateWithOnlyTheGivenDnsName) {
  auto made = self_signed({"tarnquill"});
  ASSERT_TRUE(made) << made.error();
  const unsigned char* p = made->cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(made->cert_der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // Borrowed from the certificate, so it is not freed here, unlike `priv` below.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // Exactly one entry, so no extra name can slip in beside the requested one.
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
            "tarnquill");
  GENERAL_NAMES_free(names);

  const unsigned char* k = made->key_der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(made->key_der.size()));
  ASSERT_NE(info, nullptr);
  EVP_PKEY* priv = EVP_PKCS82PKEY(info);
  ASSERT_NE(priv, nullptr);
  // Proves the two halves belong together: the private key must match the certificate's public
  // key.
  EXPECT_EQ(X509_check_private_key(cert, priv), 1);
  EVP_PKEY_free(priv);
  PKCS8_PRIV_KEY_INFO_free(info);
  X509_free(cert);
}

}  // namespace
}  // namespace phone_link
