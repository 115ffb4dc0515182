// One sync push of a local file's bytes from memory, timed from the request for the
// transport to the phone's status, for bench/push-bench.
//
//   push_bench SERIAL REMOTE_PATH LOCAL_FILE
//
// Loads the file, prints "ready" and waits for a line (or the end) of standard input
// before it starts, so the caller decides how long the adb server and the phone sat idle
// beforehand. Then prints {"seconds": S, "bytes": N}; a failed push prints its error on
// standard error and exits with 1.
#include "adb_client/client.hpp"
#include "adb_client/server_env.hpp"
#include "base/runtime.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using namespace adb_client;

// The file's bytes in memory this program wrote itself, as the program's own artifacts
// are: copied from a mapping rather than read(2) into place, which would leave pages the
// kernel has already touched and hide the cost of its first read of the caller's memory.
std::optional<std::vector<std::uint8_t>> load(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  if (!bytes.empty()) {
    void* at = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      ::close(fd);
      return std::nullopt;
    }
    const auto* mapped = static_cast<const std::uint8_t*>(at);
    std::copy(mapped, mapped + bytes.size(), bytes.begin());
    ::munmap(at, bytes.size());
  }
  ::close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: push_bench SERIAL REMOTE_PATH LOCAL_FILE (ADB_SERVER_SOCKET=tcp:HOST:PORT)\n", stderr);
    return 2;
  }
  const auto client = adb_client::adb_server_from_env();
  if (!client) {
    fmt::print(stderr, "push_bench: {}\n", client.error().message());
    return 2;
  }
  const auto contents = load(argv[3]);
  if (!contents) {
    fmt::print(stderr, "push_bench: cannot read {}\n", argv[3]);
    return 2;
  }
  base::Runtime rt(1);
  std::puts("ready");
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
  const auto start = std::chrono::steady_clock::now();
  auto pushed = rt.block_on(client->push(argv[1], argv[2], *contents, 0644));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!pushed) {
    fmt::print(stderr, "push_bench: {}\n", pushed.error().display());
    return 1;
  }
  fmt::print("{{\"seconds\": {:.6f}, \"bytes\": {}}}\n", took.count(), contents->size());
  return 0;
}
