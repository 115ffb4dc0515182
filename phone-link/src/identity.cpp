// The identity files: loaded and checked, or made anew and written so that no reader ever
// sees a half-written file or a key readable by others.
#include "phone_link/identity.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

namespace phone_link {

namespace {

auto& log = base::log::target("tarnquill_link");

// Reads errno, so it has to run straight after the failed call, before another call can change the
// value.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Nothing comes back when the file can't be opened or reading breaks off. An empty file is a
// success with zero bytes, so rejecting empty content is left to the caller.
std::optional<Bytes> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Why the pair cannot serve TLS, or nothing when it can.
std::optional<std::string> damage(const Bytes& cert_der, const Bytes& key_der) {
  const unsigned char* p = cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  // d2i_X509 moves p past what it parsed. Comparing p with the end of the buffer also rejects a
  // valid certificate followed by extra bytes.
  if (!cert || p != cert_der.data() + cert_der.size()) {
    X509_free(cert);
    ERR_clear_error();
    return "the certificate is not X.509 DER";
  }
  p = key_der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size()));
  // A failed parse or trailing bytes both leave key null, so the two cases share one reason below.
  // The EVP_PKEY is separate from info, which can be freed right away.
  EVP_PKEY* key = info && p == key_der.data() + key_der.size() ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  std::optional<std::string> reason;
  if (!key)
    reason = "the key is not PKCS#8";
  else if (X509_check_private_key(cert, key) != 1)
    reason = "the key does not belong to the certificate";
  EVP_PKEY_free(key);
  X509_free(cert);
  // OpenSSL keeps its errors in a queue per thread. Emptying it stops a failed check here from
  // being taken for the error of a later TLS call.
  ERR_clear_error();
  return reason;
}

// The directory and its missing parents, each made private to the user.
base::Result<void, boost::system::error_code> make_directory(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Walks from the root down: for /a/b it tries /, /a and /a/b, and EEXIST simply means going on.
  // Mode 0700 applies to directories created here; those already present keep their mode.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return base::unexpected(last_error());
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path still has
  // to be checked for being a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::unexpected(last_error());
  // The stat call succeeded and errno says nothing useful here, so ENOTDIR is supplied by hand.
  if (!S_ISDIR(st.st_mode)) return base::unexpected(boost::system::error_code(ENOTDIR, boost::system::system_category()));
  return {};
}

// Readers see the old content or the new one, never a part.
base::Result<void, boost::system::error_code> replace_file(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes, mode_t mode) {
  auto replaced =
      base::replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
  if (!replaced) {
    return base::unexpected(boost::system::error_code(replaced.error().error.value(), boost::system::system_category()));
  }
  return {};
}

// The certificate is made before the disk is touched, so a failure there leaves existing files as
// they were. The key is written last: if writing stops after the certificate, the next load finds
// a missing key or one that fails the match in damage, and starts over. The fingerprint is left
// empty for load_or_create to fill.
base::Result<LinkIdentity, LinkError> create(const std::filesystem::path& dir, std::string pc_name) {
  std::string id;
  push_hex(random_bytes(8), id);
  auto made = self_signed({"tarnquill"});
  if (!made) return base::unexpected(LinkError::Certificate{std::move(made).error()});
  if (auto ok = make_directory(dir); !ok) return base::unexpected(LinkError::Io{ok.error()});
  const auto id_bytes = std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
  if (auto ok = replace_file(dir / "link-id", id_bytes, 0666); !ok) return base::unexpected(LinkError::Io{ok.error()});
  if (auto ok = replace_file(dir / "link-cert.der", made->cert_der, 0666); !ok)
    return base::unexpected(LinkError::Io{ok.error()});
  if (auto ok = write_key_file(dir / "link-key.der", made->key_der); !ok)
    return base::unexpected(LinkError::Io{ok.error()});
  TQ_INFO(log, "link identity created", base::log::kv("id", id));
  return LinkIdentity{std::move(id), std::move(pc_name), std::move(made->cert_der), std::move(made->key_der), {}};
}

}  // namespace

// Mode 0600 lets the owner alone read and write the key.
base::Result<void, boost::system::error_code> write_key_file(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes) {
  return replace_file(path, bytes, 0600);
}

// The three files count as one unit: if one is missing, unreadable or invalid, all are replaced,
// and the identity gets a new id and certificate. Only a damaged certificate or key is logged as a
// warning; a missing file or a bad id leads to creation without one.
base::Result<LinkIdentity, LinkError> LinkIdentity::load_or_create(const std::filesystem::path& dir,
                                                                   std::string pc_name) {
  const auto id_bytes = read_bytes(dir / "link-id");
  const auto cert_der = read_bytes(dir / "link-cert.der");
  const auto key_der = read_bytes(dir / "link-key.der");
  std::optional<LinkIdentity> identity;
  if (id_bytes && cert_der && key_der) {
    const std::string_view text(reinterpret_cast<const char*>(id_bytes->data()), id_bytes->size());
    const auto id = base::trim(text);
    // An id file holding nothing but whitespace counts as no id.
    if (base::is_valid_utf8(text) && !id.empty()) {
      if (auto reason = damage(*cert_der, *key_der))
        TQ_WARN(log, fmt::format("link identity damaged, creating a new one: {}", *reason));
      else
        identity = LinkIdentity{std::string(id), pc_name, *cert_der, *key_der, {}};
    }
  }
  if (!identity) {
    auto created = create(dir, std::move(pc_name));
    if (!created) return created;
    identity = std::move(*created);
  }
  // Computed in one place for both paths, since neither the loaded nor the created identity has it
  // set. It is derived from the certificate and never read from disk.
  identity->fingerprint = sha256_hex(identity->cert_der);
  return std::move(*identity);
}

}  // namespace phone_link
