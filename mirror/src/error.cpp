/*
 * Turns error values into the text shown to the user, and for a missing GStreamer element names
 * the packages to install on the running distribution. The os-release text is searched for ID
 * first and then for the words of ID_LIKE; the first family known picks the list, and the Arch
 * names are the fallback. A Video error passes both its text and its causes on from the error it
 * wraps, while the other kinds have no causes.
 */
#include "mirror/error.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace mirror {

namespace {

// One key's value of an os-release text, without its quotes; empty when absent.
std::string_view os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    // The last line may lack a newline; then the whole rest is taken, so text shrinks on each pass
    // and the loop ends.
    const auto end = text.find('\n');
    auto line = base::trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The character after the key must be an equals sign, so a search for ID passes over
    // ID_LIKE=arch.
    if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
    auto value = line.substr(key.size() + 1);
    // Two characters are required, or a lone quote would count as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

constexpr std::string_view ARCH_PACKAGES =
    "gst-plugins-base, gst-plugins-good, gst-plugins-bad and gst-libav (Arch/CachyOS package names)";
constexpr std::string_view FEDORA_PACKAGES =
    "gstreamer1-plugins-base, gstreamer1-plugins-good, gstreamer1-plugins-bad-free and gstreamer1-plugin-libav "
    "(Fedora package names)";
constexpr std::string_view DEBIAN_PACKAGES =
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad and gstreamer1.0-libav "
    "(Debian/Ubuntu package names)";

std::optional<std::string_view> packages_of_family(std::string_view id) {
  if (id == "arch") return ARCH_PACKAGES;
  if (id == "fedora" || id == "rhel" || id == "centos") return FEDORA_PACKAGES;
  if (id == "debian" || id == "ubuntu") return DEBIAN_PACKAGES;
  return std::nullopt;
}

}  // namespace

std::string element_packages(std::string_view os_release) {
  if (auto own = packages_of_family(os_release_value(os_release, "ID"))) return std::string(*own);
  for (auto like : base::split_whitespace(os_release_value(os_release, "ID_LIKE")))
    if (auto packages = packages_of_family(like)) return std::string(*packages);
  return std::string(ARCH_PACKAGES);
}

// A file that cannot be opened reads as empty text, which leads to the Arch names.
std::string element_packages_at(const std::filesystem::path& path) {
  std::ifstream file(path);
  return element_packages(std::string(std::istreambuf_iterator<char>(file), {}));
}

std::string Error::display() const {
  return std::visit(
      base::Overload{
          [](const Gst& e) { return "GStreamer: " + e.message; },
          [](const MissingElement& e) {
            // Read at the first missing element and kept for the rest of the process.
            static const std::string packages = element_packages_at("/etc/os-release");
            return fmt::format("GStreamer element `{}` not found; install {}", e.name, packages);
          },
          [](const Pipeline& e) { return "video pipeline: " + e.text; },
          [](const Video& e) { return e.error.display(); },
          [](const DBus& e) { return "D-Bus: " + e.message; },
          [](const DeviceBusy& e) { return fmt::format("v4l2sink {}: in use by «{}»", e.device, e.owner); },
      },
      variant());
}

std::vector<std::string> Error::causes() const {
  return std::visit(base::Overload{
                        [](const Video& e) { return e.error.causes(); },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    variant());
}

}  // namespace mirror
