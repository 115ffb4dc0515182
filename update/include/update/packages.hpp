#pragma once
// The site's manifest, packages/packages.json.
#include "base/result.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace update {

inline constexpr std::size_t kManifestLimit = 1 << 20;

struct File {
  std::string name;
  std::string sha256;
  std::optional<std::string> download;
  bool operator==(const File&) const = default;
};

struct Packages {
  std::string version;
  std::map<std::string, File> files;
};

// The manifest, or the JSON reader's error: one JSON value and only white space after it;
// `version`, `files` and each file's `name` and `sha256` required; unknown keys ignored.
base::Result<Packages, std::string> parse_packages(std::string_view bytes);

}  // namespace update
