// The updater's download for bench/update-bench: one update::download of URL into DIR, checked
// against SHA256, trusting the CA file. Prints {"ok": bool, "error": text} as one JSON line;
// the caller times the process and reads its peak memory.
//
//   update_bench URL SHA256 CA_FILE DIR
#include "update/install.hpp"

#include <fmt/format.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: update_bench URL SHA256 CA_FILE DIR\n", stderr);
    return 2;
  }
  auto agent = update::http_agent();
  agent.ca_file = argv[3];
  const update::AvailableUpdate offer{"0", argv[1], argv[2], "bench.pkg"};
  const auto path = update::download(offer, argv[4], agent);
  std::puts(path ? R"({"ok": true})" : fmt::format(R"({{"ok": false, "error": "{}"}})", path.error()).c_str());
  return path ? 0 : 1;
}
