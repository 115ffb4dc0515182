#pragma once
// A request from the tray menu, carried out by the daemon on the GTK thread.
#include <cstdint>
#include <string>

namespace tarnquill::daemon {

struct TrayCommand {
  enum class Kind : std::uint8_t { ShowScreen, ToggleAudio, ToggleWebcam, SendFile, FindPhone, Settings, Quit };
  Kind kind = Kind::Settings;
  // The phone row's serial; empty for Settings and Quit.
  std::string serial;
  bool operator==(const TrayCommand&) const = default;
};

}  // namespace tarnquill::daemon
