#pragma once
// What every phone task of the daemon is given, and the registry of running sessions that the
// GTK thread reads. Nothing here touches GTK: the daemon's core runs and is tested without a
// display.
#include "adb_client/client.hpp"
#include "base/channel.hpp"
#include "core/artifacts.hpp"
#include "core/clipboard.hpp"
#include "core/control.hpp"
#include "discovery/supervisor.hpp"
#include "phone_link/server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnquill::daemon {

struct MediaPorts {
  std::uint16_t video = 0;
  std::uint16_t audio = 0;
  std::uint16_t camera = 0;
  std::uint16_t mic = 0;
  bool operator==(const MediaPorts&) const = default;
};

// What the GTK thread needs of a running session.
struct SessionEntry {
  std::string model;
  std::string serial;  // the adb serial of the transport in use
  core::control::Sender control;
  MediaPorts ports;
};

// A registry entry found by a lookup, with the key it is stored under.
struct RegistryHit {
  std::string key;
  SessionEntry entry;
};

// The running sessions by configured serial; shared by the GTK thread and the session tasks.
// Every operation holds the lock for one insert, removal or lookup.
class Registry {
public:
  // Stores the entry under `key`, replacing any older one; the number names this insertion.
  std::uint64_t insert(const std::string& key, SessionEntry entry);
  // Removes the entry under `key` only while it is the one that insertion stored.
  bool remove_if_current(const std::string& key, std::uint64_t insertion);
  // Removes whatever entry the key has.
  bool remove(const std::string& key);
  bool contains(const std::string& key) const;
  // The entry stored under exactly this key.
  std::optional<SessionEntry> get(const std::string& key) const;
  // Non-empty text: the first entry whose key, adb serial or model equals it. Empty text: the
  // only entry when there is exactly one.
  std::optional<RegistryHit> lookup(std::string_view text) const;

private:
  struct Stored {
    std::uint64_t insertion;
    SessionEntry entry;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Stored> entries_;
  std::uint64_t next_ = 1;
};

// Asks the GTK thread to rebuild the phone rows.
struct TrayDirty {};

// A request to mirror one phone's notifications.
struct NotificationFeed {
  std::string key;  // an adb serial, or "link:" and the phone id
  std::string device_name;
  base::Sender<proto::Envelope> outgoing;
  base::Receiver<phone_link::PhoneNotice> notices;
};

// Everything a phone task is given; every field is safe to use from runtime threads.
struct SessionDeps {
  adb_client::AdbClient adb;
  std::shared_ptr<const core::Artifacts> artifacts;
  core::clipboard::ClipboardHub clipboard;
  std::shared_ptr<Registry> registry;
  discovery::supervisor::StatusReceiver statuses;
  base::Sender<NotificationFeed> notification_feeds;
  base::Sender<TrayDirty> tray_dirty;
  // Absent when the link did not start.
  std::shared_ptr<phone_link::LinkServer> link;
};

}  // namespace tarnquill::daemon
