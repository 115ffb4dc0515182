#pragma once
// The tray's menu as plain values: which items the phones' states offer, their labels, and the
// tooltip. No D-Bus here; tray.hpp turns these into the menu the tray host shows.
#include "daemon/core/rows.hpp"
#include "daemon/core/tray_command.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnquill::tray {

using daemon::PhoneRow;
using daemon::TrayCommand;

enum class Toggle : std::uint8_t { None, Off, On };

// Which of a phone's items (or of the fixed ones) an item is: with its owner, what a menu id
// stands for.
enum class Slot : std::uint8_t {
  Header,
  ShowScreen,
  Audio,
  Webcam,
  FullModeOffer,
  SendFile,
  FindPhone,
  NoPhones,
  Separator,
  Settings,
  Quit,
};

struct MenuItem {
  std::optional<TrayCommand> command;
  std::string label;
  bool enabled = true;
  bool separator = false;
  Toggle toggle = Toggle::None;
  std::string owner;  // the row's serial; empty for the items every menu ends with
  Slot slot = Slot::Separator;
  bool operator==(const MenuItem&) const = default;
};

// The menu for these rows, labels already translated.
std::vector<MenuItem> menu_model(const std::vector<PhoneRow>& rows);
// The tooltip's body.
std::string tooltip_text(const std::vector<PhoneRow>& rows);

// Menu ids. A host may send a click for a menu it showed before the latest rebuild, so an id
// must never come to mean another item: each (owner, slot) keeps its id for the life of the
// process, and no id is given twice.
class MenuIds {
public:
  std::int32_t id_for(const MenuItem& item);

private:
  std::map<std::pair<std::string, Slot>, std::int32_t> ids_;
  std::int32_t next_ = 1;
};

}  // namespace tarnquill::tray
