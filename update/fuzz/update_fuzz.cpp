// libFuzzer target: the site's manifest, and the version comparison on the texts it carries.
// The comparison must be an order: never newer than itself, never both ways, transitive.
#include "update/packages.hpp"
#include "update/version.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void order(std::string_view a, std::string_view b, std::string_view c) {
  using update::is_newer;
  require(!is_newer(a, a));
  require(!(is_newer(a, b) && is_newer(b, a)));
  if (is_newer(a, b) && is_newer(b, c)) require(is_newer(a, c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto packages = update::parse_packages(bytes)) {
    std::vector<std::string_view> versions{packages->version};
    for (const auto& [key, file] : packages->files) versions.push_back(file.name);
    const auto n = versions.size();
    for (std::size_t i = 0; i < n; ++i) order(versions[i], versions[(i + 1) % n], versions[(i + 2) % n]);
  }
  // The same bytes as three version texts, one a line.
  std::vector<std::string_view> lines;
  std::string_view rest = bytes;
  while (lines.size() < 2) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  lines.push_back(rest);
  while (lines.size() < 3) lines.push_back({});
  order(lines[0], lines[1], lines[2]);
  order(lines[2], lines[1], lines[0]);
  return 0;
}
