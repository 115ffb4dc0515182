/*
 * Turns the phone rows into the tray's menu items and tooltip, and gives the items their ids. Each
 * phone adds a disabled heading and then the actions its state allows; the fixed items follow
 * after the last phone. With no phones the result is four items: the notice, a separator, Settings
 * and Quit.
 */
#include "daemon/tray/menu.hpp"

#include "config/i18n.hpp"

namespace tarnquill::tray {

namespace {

using config::i18n::tr;
using config::i18n::trf;
using Kind = TrayCommand::Kind;
using daemon::mode_of;

MenuItem item(const PhoneRow& row, Slot slot, std::string_view label, Kind kind, Toggle toggle = Toggle::None) {
  MenuItem out;
  // Settings is not tied to a phone, so its command has no serial; the item still keeps its owner,
  // which tells one phone's offer from another's when ids are given.
  out.command = TrayCommand{kind, kind == Kind::Settings ? std::string() : row.serial};
  out.label = std::string(tr(label));
  out.toggle = toggle;
  out.owner = row.serial;
  out.slot = slot;
  return out;
}

Toggle toggle_of(bool on) { return on ? Toggle::On : Toggle::Off; }

MenuItem fixed(Slot slot, std::string label, std::optional<TrayCommand> command) {
  MenuItem out;
  out.command = std::move(command);
  out.label = std::move(label);
  out.separator = slot == Slot::Separator;
  out.enabled = slot != Slot::NoPhones;
  out.slot = slot;
  return out;
}

}  // namespace

std::vector<MenuItem> menu_model(const std::vector<PhoneRow>& rows) {
  std::vector<MenuItem> items;
  for (const auto& row : rows) {
    MenuItem header;
    header.label = row.name + " \u2014 " + mode_of(row);
    header.enabled = false;
    header.owner = row.serial;
    header.slot = Slot::Header;
    items.push_back(std::move(header));
    // A phone gets either the full-mode actions or, if it is merely reachable, the offer to turn
    // that mode on. The link items below depend on neither, so a phone with only a link still gets
    // them.
    if (row.full) {
      items.push_back(item(row, Slot::ShowScreen, "    Показать экран", Kind::ShowScreen));
      items.push_back(item(row, Slot::Audio, "    Звук на ПК", Kind::ToggleAudio, toggle_of(row.audio)));
      items.push_back(item(row, Slot::Webcam, "    Веб-камера", Kind::ToggleWebcam, toggle_of(row.webcam)));
    } else if (row.reachable) {
      items.push_back(item(row, Slot::FullModeOffer, "    Экран и звук — включить полный режим…", Kind::Settings));
    }
    if (row.link) {
      items.push_back(item(row, Slot::SendFile, "    Отправить файл…", Kind::SendFile));
      items.push_back(item(row, Slot::FindPhone, "    Найти телефон (звонок)", Kind::FindPhone));
    }
  }
  if (rows.empty()) items.push_back(fixed(Slot::NoPhones, std::string(tr("Нет известных телефонов")), std::nullopt));
  items.push_back(fixed(Slot::Separator, "", std::nullopt));
  items.push_back(fixed(Slot::Settings, std::string(tr("Настройки…")), TrayCommand{Kind::Settings, {}}));
  items.push_back(fixed(Slot::Quit, std::string(tr("Выход")), TrayCommand{Kind::Quit, {}}));
  return items;
}

std::string tooltip_text(const std::vector<PhoneRow>& rows) {
  std::string names;
  for (const auto& row : rows) {
    if (!row.reachable) continue;
    if (!names.empty()) names += ", ";
    names += row.name;
  }
  if (names.empty()) return std::string(tr("Нет подключённых телефонов"));
  return trf("Подключено: {}", names);
}

std::int32_t MenuIds::id_for(const MenuItem& item) {
  // try_emplace leaves an existing pair alone, and next_ moves on only after an insertion. A phone
  // that leaves the menu and comes back thus gets its old ids, and the first id given is 1, which
  // leaves 0 for the menu's root.
  auto [it, added] = ids_.try_emplace({item.owner, item.slot}, next_);
  if (added) ++next_;
  return it->second;
}

}  // namespace tarnquill::tray
