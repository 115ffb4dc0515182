/*
 * Holds the published sessions by key, with one mutex around every access. Each insert takes a
 * fresh number from next_, which lets a session withdraw its own entry without touching a later
 * one under the same key.
 */
#include "daemon/core/deps.hpp"

namespace tarnquill::daemon {

std::uint64_t Registry::insert(const std::string& key, SessionEntry entry) {
  std::lock_guard lock(mutex_);
  const std::uint64_t insertion = next_++;
  entries_.insert_or_assign(key, Stored{insertion, std::move(entry)});
  return insertion;
}

// If a session got 4 and a newer one then took the key with 5, removing with 4 returns false and
// the newer entry stays.
bool Registry::remove_if_current(const std::string& key, std::uint64_t insertion) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.insertion != insertion) return false;
  entries_.erase(it);
  return true;
}

bool Registry::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return entries_.erase(key) > 0;
}

bool Registry::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

// Returns a copy, so the caller can use it after the lock is released and the entry is gone.
std::optional<SessionEntry> Registry::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

// Empty text picks the sole entry and finds nothing when there are none or several. Other text
// must equal a key, serial or model in full; if two phones share a model, the first in map order
// wins.
std::optional<RegistryHit> Registry::lookup(std::string_view text) const {
  std::lock_guard lock(mutex_);
  if (text.empty()) {
    if (entries_.size() != 1) return std::nullopt;
    const auto& [key, stored] = *entries_.begin();
    return RegistryHit{key, stored.entry};
  }
  for (const auto& [key, stored] : entries_) {
    if (key == text || stored.entry.serial == text || stored.entry.model == text) return RegistryHit{key, stored.entry};
  }
  return std::nullopt;
}

}  // namespace tarnquill::daemon
