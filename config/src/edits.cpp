/*
 * Snaps webcam settings to fixed steps and updates device and pairing records in memory, dropping
 * the pairing records that a new id or serial displaces; nothing here writes the settings file.
 */
#include "config/config.hpp"

#include <algorithm>

namespace config {

std::string default_language() { return "auto"; }

WebcamMode WebcamConfig::mode() const {
  // Rounds up to a step and caps at the last one: 481 becomes 720, 5000 becomes 1080.
  const std::uint32_t h = height > 720 ? 1080 : height > 480 ? 720 : 480;
  const std::uint32_t fps = max_fps > 30 ? 60 : max_fps > 15 ? 30 : 15;
  std::uint32_t width;
  if (wide) {
    width = h == 480 ? 854 : h == 720 ? 1280 : 1920;
  } else {
    width = h * 4 / 3;
  }
  return {width, h, fps};
}

bool Config::remember_device(const std::string& serial, const std::optional<std::string>& name) {
  const auto [it, added] = devices.try_emplace(serial);
  if (name) it->second.name = *name;
  return added;
}

void LinkConfig::add_paired(LinkPaired record) {
  const bool by_serial = record.serial && !record.serial->empty();
  std::erase_if(paired, [&](const LinkPaired& p) {
    return p.id == record.id || (by_serial && p.serial && *p.serial == *record.serial);
  });
  paired.push_back(std::move(record));
}

bool LinkConfig::set_paired_serial(std::string_view id, const std::optional<std::string>& serial) {
  if (!serial || serial->empty()) return false;
  // Runs before the search because erasing invalidates iterators. It also runs for an unknown
  // `id`, so true may mean only that another record was removed.
  const auto removed = std::erase_if(paired, [&](const LinkPaired& p) { return p.id != id && p.serial == serial; });
  const auto it = std::find_if(paired.begin(), paired.end(), [&](const LinkPaired& p) { return p.id == id; });
  if (it == paired.end() || it->serial == serial) return removed > 0;
  it->serial = serial;
  return true;
}

}  // namespace config
