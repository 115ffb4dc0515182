#pragma once
// The two files carried to the phone, read whole at the start of the commands that prepare one.
#include "base/error.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace core {

// The two files carried to the phone, read whole once per command run.
struct Artifacts {
  std::vector<std::uint8_t> server_jar;
  std::optional<std::vector<std::uint8_t>> companion_apk;
};

using Bytes = std::vector<std::uint8_t>;

// Where the files are looked for besides the environment variable.
struct ArtifactPlaces {
  std::optional<std::filesystem::path> exe_dir;  // the running executable's directory, when known
  std::filesystem::path system_dir = "/usr/share/tarnquill";

  static ArtifactPlaces current();
};

// The file named by `env_var`, else the first of <exe dir>/<file_name>, <system dir>/<file_name>
// and <exe dir>/<build_path> that exists; absent when none does.
base::Result<std::optional<Bytes>, base::Error> find_artifact(std::string_view env_var, std::string_view file_name,
                                                             std::string_view build_path,
                                                             const ArtifactPlaces& places = ArtifactPlaces::current());

// The server jar (required) and the companion package (optional).
base::Result<Artifacts, base::Error> find_artifacts(const ArtifactPlaces& places = ArtifactPlaces::current());

}  // namespace core
