#pragma once
// The update check: the site's manifest against the program's own version.
#include "update/http.hpp"
#include "update/packages.hpp"

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace update {

// The build's web site, trimmed and without trailing "/"; nothing when the build has none.
std::optional<std::string> site_root();
std::optional<std::string> site_root_from(std::string_view text);

struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string sha256;  // lower case
  std::string file_name;
  bool operator==(const AvailableUpdate&) const = default;
};

// A newer version for the package key, nothing when there is none, or the error's text.
// Blocking.
base::Result<std::optional<AvailableUpdate>, std::string> check(const std::string& key);
base::Result<std::optional<AvailableUpdate>, std::string> check(const std::optional<std::string>& root,
                                                                const std::string& key, const HttpAgent& agent,
                                                                std::string_view own_version);

// The newer version described by the manifest for the key, given the site root.
base::Result<std::optional<AvailableUpdate>, std::string> pick(const Packages& packages, const std::string& root,
                                                               const std::string& key, std::string_view own_version);

}  // namespace update
