/*
 * Fetches an update's package over HTTPS and leaves it in the given directory under its final name
 * once its SHA-256 equals the announced one. download() opens a part file through Receiver, hands
 * Receiver::take to get() as the sink for the body, then compares hex_digest() and calls keep().
 * That order matters: the digest covers the whole body only after the transfer ended without a
 * body error. An early return leaves the cleanup to Receiver's destructor.
 */
#include "update/install.hpp"

#include "config/i18n.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace update {

namespace fs = std::filesystem;
using config::i18n::tr;
using config::i18n::trf;

namespace {

// The body goes to a temporary file as it arrives, hashed on the way; it takes the package's
// name only once the digest matched.
class Receiver {
public:
  Receiver(fs::path part, std::uint64_t limit)
      : part_(std::move(part)), limit_(limit), digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
    // made_ is false when open() failed, so a file that was not created here is left alone; after
    // keep() the part name no longer exists.
    if (made_ && !kept_) ::unlink(part_.c_str());
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::optional<std::string> open() {
    // What a killed run left at the name, or a link planted there, goes first: the package is
    // written only into a file this download made.
    ::unlink(part_.c_str());
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return fmt::format("{}: {}", part_.string(), std::strerror(errno));
    made_ = true;
    return std::nullopt;
  }

  std::optional<std::string> take(std::string_view piece) {
    // received_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 100 and 90
    // received, a piece of 11 is refused before it is hashed or written.
    if (piece.size() > limit_ - received_) {
      return trf("скачивание: {}", fmt::format("the package is larger than {} bytes", limit_));
    }
    received_ += piece.size();
    EVP_DigestUpdate(digest_.get(), piece.data(), piece.size());
    // write() may accept fewer bytes than asked, so the rest is offered again until the piece is
    // used up.
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fmt::format("{}: {}", part_.string(), std::strerror(errno));
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // Ends the hash, so it can be called once per download. SHA-256 gives 32 bytes, hence 64
  // lowercase digits, and the comparison in download() is case-sensitive.
  std::string hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest_.get(), md, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }

  // Closes the file and gives it its name.
  std::optional<std::string> keep(const fs::path& target) {
    const int fd = fd_;
    // Cleared before close(), so the destructor does not close the same number again when close()
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return fmt::format("{}: {}", target.string(), std::strerror(errno));
    if (::rename(part_.c_str(), target.c_str()) != 0) return fmt::format("{}: {}", target.string(), std::strerror(errno));
    kept_ = true;
    return std::nullopt;
  }

private:
  fs::path part_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  int fd_ = -1;
  bool made_ = false;
  bool kept_ = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
};

}  // namespace

fs::path update_directory() { return fs::path(g_get_user_cache_dir()) / "tarnquill" / "update"; }

base::Result<fs::path, std::string> download(const AvailableUpdate& update, const fs::path& directory,
                                             const HttpAgent& agent, std::uint64_t limit) {
  // Only the last component counts, so the file always lands inside the directory.
  const fs::path name = fs::path(update.file_name).filename();
  if (name.empty() || name == "." || name == "..") {
    return base::unexpected(trf("неверное имя файла пакета «{}»", update.file_name));
  }
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return base::unexpected(ec.message());
  const fs::path target = directory / name;
  // "t.pkg" is received as ".t.pkg.part" in the same directory, which keeps the rename within one
  // directory.
  Receiver receiver(directory / fmt::format(".{}.part", name.string()), limit);
  if (auto error = receiver.open()) return base::unexpected(std::move(*error));
  auto fetched = request_error(get(agent, update.url, [&](std::string_view piece) { return receiver.take(piece); }),
                               tr("скачивание"));
  if (!fetched) return base::unexpected(std::move(fetched).error());
  // A refusal by take() comes back as a successful result with body_error set, so it needs its own
  // check ahead of the digest.
  if (fetched->body_error) return base::unexpected(std::move(*fetched->body_error));
  if (receiver.hex_digest() != update.sha256) {
    return base::unexpected(std::string(tr("контрольная сумма не совпала — файл повреждён или подменён")));
  }
  if (auto error = receiver.keep(target)) return base::unexpected(std::move(*error));
  return target;
}

}  // namespace update
