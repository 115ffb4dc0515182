#include "core/artifacts.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace core {

namespace fs = std::filesystem;

namespace {

auto& log = base::log::target("tarnquill");

// Largest file taken; the two files are a few MiB, and anything bigger is a wrong path.
constexpr std::size_t kMaxArtifactSize = std::size_t{256} << 20;

enum class ReadError { NotRegular = 1, TooLarge };

class ReadErrorCategory : public std::error_category {
public:
  const char* name() const noexcept override { return "artifact"; }
  std::string message(int value) const override {
    switch (static_cast<ReadError>(value)) {
      case ReadError::NotRegular: return "not a regular file";
      case ReadError::TooLarge: return "larger than 256 MiB";
    }
    return "unknown";
  }
};

std::error_code make_error(ReadError e) {
  static const ReadErrorCategory category;
  return {static_cast<int>(e), category};
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Only a regular file of at most kMaxArtifactSize bytes: a FIFO or a device could block the
// open or never end. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
base::Result<Bytes, std::error_code> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::unexpected(last_error());
  const auto fail = [fd](std::error_code ec) {
    ::close(fd);
    return base::unexpected(ec);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  // A directory keeps the system's own text for it.
  if (S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return fail(make_error(ReadError::NotRegular));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxArtifactSize) return fail(make_error(ReadError::TooLarge));
  Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    // The size can change after fstat (a growing file, or one that reports 0 like /proc's).
    if (out.size() + static_cast<std::size_t>(n) > kMaxArtifactSize) return fail(make_error(ReadError::TooLarge));
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

ArtifactPlaces ArtifactPlaces::current() {
  ArtifactPlaces places;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.exe_dir = exe.parent_path();
  return places;
}

base::Result<std::optional<Bytes>, base::Error> find_artifact(std::string_view env_var, std::string_view file_name,
                                                             std::string_view build_path, const ArtifactPlaces& places) {
  if (const char* value = std::getenv(std::string(env_var).c_str()); value && base::is_valid_utf8(value)) {
    auto content = read_whole(value);
    if (!content) {
      return base::unexpected(base::Error(fmt::format("reading {} (from {})", value, env_var),
                                          {content.error().message()}));
    }
    return std::optional<Bytes>(std::move(*content));
  }
  // The build path is taken relative to the executable, never to the working directory:
  // a command started in an untrusted folder must not carry that folder's files to the phone.
  std::vector<fs::path> candidates;
  if (places.exe_dir) candidates.push_back(*places.exe_dir / file_name);
  candidates.push_back(places.system_dir / file_name);
  if (places.exe_dir) candidates.push_back(*places.exe_dir / build_path);

  for (const auto& path : candidates) {
    auto content = read_whole(path);
    if (content) {
      TQ_DEBUG(log, fmt::format("using {}", file_name), base::log::kv("path", path.string()));
      return std::optional<Bytes>(std::move(*content));
    }
    if (content.error() == std::errc::no_such_file_or_directory) continue;
    return base::unexpected(base::Error("reading " + path.string(), {content.error().message()}));
  }
  return std::optional<Bytes>();
}

base::Result<Artifacts, base::Error> find_artifacts(const ArtifactPlaces& places) {
  auto jar = find_artifact("TARNQUILL_SERVER_JAR", "server.jar", "../android/server/build/server.jar", places);
  if (!jar) return base::unexpected(std::move(jar).error());
  if (!*jar) {
    return base::unexpected(
        base::Error("server.jar not found next to tarnquill (build it: docker/Dockerfile, or set TARNQUILL_SERVER_JAR)"));
  }
  auto apk = find_artifact("TARNQUILL_COMPANION_APK", "companion.apk",
                           "../android/companion/build/outputs/apk/debug/companion-debug.apk", places);
  if (!apk) return base::unexpected(std::move(apk).error());
  if (!*apk) TQ_WARN(log, "companion.apk not found next to tarnquill, skipping it (set TARNQUILL_COMPANION_APK)");
  return Artifacts{std::move(**jar), std::move(*apk)};
}

}  // namespace core
