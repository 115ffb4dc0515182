/*
 * Turns a JSON list of packages into a Packages value, or into an error text. A missing required
 * key or a wrong type throws inside the try block, so one bad entry rejects the whole document
 * rather than yielding a partial list.
 */
#include "update/packages.hpp"

#include <nlohmann/json.hpp>

namespace update {

base::Result<Packages, std::string> parse_packages(std::string_view bytes) {
  try {
    // parse() refuses comments and anything but white space after the value.
    const auto doc = nlohmann::json::parse(bytes);
    Packages packages;
    packages.version = doc.at("version").get<std::string>();
    const auto& files = doc.at("files");
    if (!files.is_object()) return base::unexpected(std::string("files: not an object"));
    for (const auto& [key, value] : files.items()) {
      File file;
      file.name = value.at("name").get<std::string>();
      file.sha256 = value.at("sha256").get<std::string>();
      // Optional: absence is accepted, but a value that is not a string, null included, still
      // fails the parse.
      if (auto it = value.find("download"); it != value.end()) file.download = it->get<std::string>();
      packages.files.emplace(key, std::move(file));
    }
    return packages;
  } catch (const nlohmann::json::exception& e) {
    return base::unexpected(std::string(e.what()));
  }
}

}  // namespace update
