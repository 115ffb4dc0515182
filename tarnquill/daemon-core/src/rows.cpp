/*
 * Turns the configured devices, the running sessions, the reconnect statuses and the link phones
 * into rows sorted by name, and rows into localized text. When full mode is on but no session
 * runs, collect_rows stores the text of status_line in the row, and mode_label later reads it back
 * through mode_of. That text therefore has the language set when the rows were collected, not when
 * they are shown. Nothing is kept here between calls.
 */
#include "daemon/core/rows.hpp"

#include "config/i18n.hpp"

#include <algorithm>

namespace tarnquill::daemon {

using discovery::supervisor::ReconnectStatus;

// Null means the phone has no status entry; it reads the same as Unseen.
std::string status_line(const ReconnectStatus* status) {
  using config::i18n::tr;
  if (status == nullptr) return std::string(tr("полный режим: ждёт отладку по Wi-Fi"));
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // The last two branches depend on s.state: an alternative added to ReconnectStatus without
        // that member needs a branch of its own before them, or this stops compiling.
        if constexpr (std::is_same_v<S, ReconnectStatus::Online>) {
          return std::string(tr("полный режим: запуск на телефоне…"));
        } else if constexpr (std::is_same_v<S, ReconnectStatus::Connecting>) {
          return std::string(tr("полный режим: подключение…"));
        } else if constexpr (std::is_same_v<S, ReconnectStatus::Unseen>) {
          return std::string(tr("полный режим: ждёт отладку по Wi-Fi"));
        } else if (std::holds_alternative<adb_client::DeviceState::Unauthorized>(s.state.v)) {
          return std::string(tr("полный режим: разрешите отладку на телефоне"));
        } else {
          return std::string(tr("полный режим: телефон не готов"));
        }
      },
      status->value);
}

std::string mode_of(const PhoneRow& row) {
  using config::i18n::tr;
  // The order decides: a phone reachable over the link that still waits for full mode shows its
  // status, not the basic mode.
  if (row.full) return std::string(tr("полный режим"));
  if (row.status) return *row.status;
  if (row.reachable) return std::string(tr("базовый режим"));
  return std::string(tr("не в сети"));
}

std::vector<std::string> mode_label(const std::vector<PhoneRow>& rows) {
  using config::i18n::tr;
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    const std::string mode =
        !row.full && !row.reachable && !row.status
            ? std::string(tr("не в сети: телефон в той же сети Wi-Fi? приложение TarnQuill открыто и «Проверка» на нём зелёная?"))
            : mode_of(row);
    lines.push_back(row.name + " \u2014 " + mode);
  }
  return lines;
}

std::vector<PhoneRow> collect_rows(const config::Config& config, const Registry& registry,
                                   const discovery::supervisor::StatusMap& statuses,
                                   const std::vector<LinkPhoneView>& link_phones, const std::set<std::string>& audio,
                                   const std::set<std::string>& webcam) {
  std::vector<PhoneRow> rows;
  for (const auto& [serial, device] : config.devices) {
    PhoneRow row;
    row.serial = serial;
    const auto session = registry.get(serial);
    const auto link = std::find_if(link_phones.begin(), link_phones.end(),
                                   [&](const LinkPhoneView& p) { return p.matches(serial); });
    // The running session's model wins over the configured name, then comes the link's name; the
    // serial is the last resort, so a row has some text to show.
    if (session) {
      row.name = session->model;
    } else if (device.name) {
      row.name = *device.name;
    } else if (link != link_phones.end()) {
      row.name = link->name;
    } else {
      row.name = serial;
    }
    row.full = session.has_value();
    row.link = link != link_phones.end();
    row.reachable = row.full || row.link;
    row.audio = audio.contains(serial);
    row.webcam = webcam.contains(serial);
    // A status entry may still be there while the session runs; it is left out then, since mode_of
    // reports full mode anyway.
    if (device.full_mode && !session) {
      const auto status = statuses.find(serial);
      row.status = status_line(status == statuses.end() ? nullptr : &status->second);
    }
    rows.push_back(std::move(row));
  }
  for (const auto& phone : link_phones) {
    // Rows added by this loop are searched too, so a link phone matching an earlier link row is
    // skipped as well.
    const bool shown = std::any_of(rows.begin(), rows.end(), [&](const PhoneRow& r) { return phone.matches(r.serial); });
    if (shown) continue;
    PhoneRow row;
    row.serial = phone.key;
    row.name = phone.name;
    row.reachable = true;
    row.link = true;
    rows.push_back(std::move(row));
  }
  // Stable, so equal names keep configured phones before link phones.
  std::stable_sort(rows.begin(), rows.end(), [](const PhoneRow& a, const PhoneRow& b) { return a.name < b.name; });
  return rows;
}

std::vector<phone_link::LinkPhoneCheck> collect_link_phone_checks(const config::Config& config,
                                                                  const std::set<std::string>& online_ids,
                                                                  const phone_link::LinkServer& link) {
  std::vector<phone_link::LinkPhoneCheck> rows;
  for (const auto& record : config.link.paired) {
    rows.push_back({record.name, online_ids.contains(record.id), link.phone_status(record.id)});
  }
  return phone_link::prune_phone_checks(std::move(rows));
}

}  // namespace tarnquill::daemon
